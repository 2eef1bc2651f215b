// The catalogue of debug-draw systems: its registrations, the order viewers address the systems
// by, and the drawing of the frame, inertia, box, collider, contact and sample-tree systems on
// hand-made entities.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tarvo_core/articulated_body/transmission.h"
#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/utils/format_string.h"
#include "utils/log_capture.h"

#include "debug/debug_draw_pictures.h"
#include "testing/articulated_fixtures.h"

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
#include "debug/tarvo_debug_draw_systems.h"
#include "deformable/tarvo_discretization.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "scene/tarvo_query.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;
using Storages = std::vector<entt::basic_sparse_set*>;

constexpr float kSqrtHalf = 0.70710678f;
// A quarter turn about z: (x, y, z) -> (-y, x, z).
constexpr Quaternion kQuarterTurnZ{0.0f, 0.0f, kSqrtHalf, kSqrtHalf};

Aabb MakeBox(const Vec3& lo, const Vec3& hi) {
    return {Simd<float, 4>{lo[0], lo[1], lo[2], 1.0f}, Simd<float, 4>{hi[0], hi[1], hi[2], 1.0f}};
}

template <typename... T> Storages StoragesOf(Registry& registry) {
    return {&registry.storage<T>()...};
}

// ---- the catalogue as registered

// Takes the registrations instead of keeping them, to compare them with the catalogue's table.
class RecordingDebugDraw final : public DebugDrawInternal {
public:
    struct Registration {
        DebugDrawSystem system;
        Storages included;
        Storages excluded;
    };

    explicit RecordingDebugDraw(Registry& registry) : _registry(registry) {}

    bool IsEnabled() const override { return false; }
    void SetEnabled(bool) override {}
    int GetNumSystems() const override { return static_cast<int>(registrations.size()); }
    int FindSystem(std::string_view) const override { return -1; }
    std::string_view GetSystemName(int) const override { return {}; }
    std::string_view GetSystemDescription(int) const override { return {}; }
    bool IsSystemEnabled(int) const override { return false; }
    void SetSystemEnabled(int, bool) override {}
    DebugDrawPrimitives Collect() override { return {}; }
    void SetActorDebugDrawEnabled(ActorHandle, bool, Error&) override {}
    void FinalizeSystems() override { ++finalizations; }
    void RebindOwnerThread() override {}
    Registry& GetRegistry() override { return _registry; }
    void RegisterSystem(DebugDrawSystem&& system, Span<entt::basic_sparse_set* const> included,
                        Span<const entt::sink> includedConstruct, Span<const entt::sink>,
                        Span<entt::basic_sparse_set* const> excluded, Span<const entt::sink>,
                        Span<const entt::sink>) override {
        EXPECT_EQ(included.size(), includedConstruct.size());
        registrations.push_back({std::move(system), Storages(included.begin(), included.end()),
                                 Storages(excluded.begin(), excluded.end())});
    }

    std::vector<Registration> registrations;
    int finalizations = 0;

private:
    Registry& _registry;
};

std::string Callbacks(const DebugDrawSystem& s) {
    std::string out;
    const auto add = [&out](bool present, const char* name) {
        if (present) {
            out += out.empty() ? name : std::string(", ") + name;
        }
    };
    add(static_cast<bool>(s.onSetEntityActive), "entity");
    add(static_cast<bool>(s.drawLocal), "local");
    add(static_cast<bool>(s.drawWorld), "world");
    add(static_cast<bool>(s.drawGlobal), "global");
    add(static_cast<bool>(s.onSetActive), "active");
    return out;
}

struct CatalogueEntry {
    std::string name;
    std::string description;
    float priority;
    // The callbacks set.
    std::string callbacks;
    Storages included;
    Storages excluded;
};

std::vector<CatalogueEntry> ExpectedCatalogue(Registry& r) {
    constexpr TimeStep C = TimeStep::Current;
    const Storages contact = StoragesOf<CActiveCollisions<ContactType::Async, C>>(r);
    const Storages far = StoragesOf<CRequiresFarSdfEvaluation>(r);
    const Storages notDrawn = StoragesOf<TagExcludedFromDebugDraw>(r);
    const Storages jointTerms =
        StoragesOf<CTransmissions, CArticulatedLinkTransforms<C>, CArticulatedBodyShape, CArticulatedJointPoseInfo,
                   CArticulatedRestTransforms, CArticulatedReducedPose<C>>(r);
    std::vector<CatalogueEntry> entries = {
        {"Actor Root Transform",
         "Draw an RGB tri-axis for the XYZ basis vectors of the actor's local coordinate space.",
         0,
         "local",
         StoragesOf<CRootTransform>(r),
         {}},
        {"Actor Rigid Pivot Eval Point",
         "Draw an RGB tri-axis for the point used to evaluate a soft actor's rigid pivot. Usually near the "
         "center-of-mass.",
         0,
         "local",
         StoragesOf<CRigidTransformEval, CSimplicialMesh>(r),
         {}},
        {"Actor Rigid Body Inertia",
         "Draw a scaled tri-axis representing the actor's principal axes and moments of inertia at the COM.",
         0,
         "world",
         StoragesOf<CRootTransform, CRigidBodyInertia>(r),
         {}},
        {"Actor AABB Local",
         "Draw a wireframe box for the actor's local-space AABB.",
         -2,
         "local",
         StoragesOf<CBoundingVolume<C>>(r),
         {}},
        {"Actor AABB World (tight fit)",
         "Draw a wireframe box for the actor's world-space Aabb.",
         -3,
         "world",
         StoragesOf<CRootTransform, CBoundingVolume<C>>(r),
         {}},
        {"Actor AABB World (conservative)",
         "Draw a wireframe box for the actor's conservative step bounds (used for island culling).",
         -4,
         "world",
         StoragesOf<CConservativeStepBounds>(r),
         {}},
        {"Compound AABB World",
         "Draw a wireframe box for the compound's world-space AABB.",
         -5,
         "world",
         StoragesOf<CGroupMembers>(r),
         {}},
        {"Island AABB World (tight fit)",
         "Draw a wireframe box around the actors within an island.",
         -6,
         "world",
         StoragesOf<CIslandMembers>(r),
         {}},
        {"Island AABB World (conservative)",
         "Draw a wireframe box around the conservative step bounds of all actors within an island.",
         -7,
         "world",
         StoragesOf<CIslandMembers>(r),
         {}},
        {"Actor Node BCs",
         "Draw little boxes for each soft node with a boundary condition.",
         0,
         "world",
         StoragesOf<CDofPositionsBC, TagSoftActor>(r),
         {}},
        {"Actor Mesh Elastic Energy",
         "Draw wireframe triangles for the boundary of the actor's volume mesh.\nColor mesh based on the elastic "
         "energy.",
         0,
         "entity, local",
         StoragesOf<CSimplicialMesh>(r),
         {}},
        {"Actor Quadrature Points",
         "Draw a little red sphere at each quadrature point and deform according to def gradient",
         0,
         "entity, local",
         StoragesOf<CContactSamples<C>>(r),
         {}},
        {"Actor Mesh", "Draw wireframe triangles for the boundary of the actor's volume mesh.", 0, "entity, local",
         StoragesOf<CSurfaceMesh>(r), notDrawn},
        {"Actor Mesh (freeze root)",
         "Draw a wireframe mesh for the surface of the actor, but freeze the actor's root\ntransform wherever it is. "
         "This lets you see how the actor is moving in\nlocal-space (if at all).",
         0,
         "entity, world",
         StoragesOf<CSurfaceMesh, CRootTransform, TagSoftActor>(r),
         {}},
        {"Actor Visual Mesh",
         "Draw wireframe triangles for the actor's visual mesh (high res mesh mapped to the simulation mesh).",
         0,
         "entity, local",
         StoragesOf<CVisualMesh>(r),
         {}},
        {"Actor Visual Normals",
         "Draw a line for the normal of each vertex in the actor's visual mesh.",
         0,
         "entity, local",
         StoragesOf<CVisualMesh>(r),
         {}},
        {"Actor Mesh (freeze pivot)",
         "Draw a wireframe mesh for the surface of the actor, but freeze the actor's\n\"rigid pivot\" wherever it "
         "is. This lets you see how the actor is deforming\nindependent of any global rotation or translation.",
         0,
         "entity, world",
         StoragesOf<CSimplicialMesh, CRootTransform, CRigidTransformEval, TagSoftActor>(r),
         {}},
        {"Actor Mesh Interior",
         "Draw wireframe triangles for all the elements in the actor's volume mesh, including the interior.",
         1,
         "entity, local",
         StoragesOf<CSimplicialMesh>(r),
         {}},
        {"Actor Node Normals",
         "Draw a line for the normal of each boundary node on the actor's volume mesh.",
         0,
         "entity, local",
         StoragesOf<CSurfaceMesh>(r),
         {}},
        {"Actor SDF Normals",
         "Draw lines for the surface normals of an actor's collision SDF (arbitrary sampling).",
         0,
         "entity, local",
         StoragesOf<CSdfCollider>(r),
         {}},
        {"Actor Mesh (Active Surface Elements)", "Draw wireframe triangles for the actor's active boundary faces.", 0,
         "entity, local", StoragesOf<CSimplicialMesh>(r), notDrawn},
        {"Rod Actor Polyline", "Draw deformed polyline centerline for rod actors", 0, "local",
         StoragesOf<CPolylineMesh, TagRodActor, CRodPose<C>>(r), notDrawn},
        {"Rod Element Frame Axes", "Draw local frame axes for rod elements to visualize twisting state", 0, "local",
         StoragesOf<CPolylineMesh, TagRodActor, CRodPose<C>>(r), notDrawn},
        {"Actor Collider",
         "Draw a wireframe representing the current collider of the actor",
         0,
         "local",
         StoragesOf<CColliderInfo>(r),
         {}},
        {"Point Cloud Collider",
         "Draw spheres at collider sample points of point-cloud colliders, sized by the collider radius",
         0,
         "local",
         StoragesOf<TagUsePointCloudContact, CPointCloudColliderParams, CColliderPointCloudDiscretization,
                    CFinalDisplacementRef<C>>(r),
         {}},
        {"Potential Colliders",
         "Draw a purple line between pairs of actors in potential contact",
         0,
         "world",
         StoragesOf<CRootTransform, CBoundingVolume<C>, TagUseContact>(r),
         {}},
        {"Actor Contact Samples",
         "Draw a little grey box at each potential contact sample",
         0,
         "entity, local",
         StoragesOf<CContactSamples<C>>(r),
         {}},
    };
    for (int level = 0; level < 10; ++level) {
        entries.push_back({FormatString("Actor Contact Samples BSH (level %.2d)", level),
                           FormatString("Draw the contact sample bounding sphere hierarchy at tree depth %d.", level),
                           0,
                           "local",
                           StoragesOf<CContactSamples<C>>(r),
                           {}});
    }
    const std::vector<CatalogueEntry> rest = {
        {"Actor Active Contact Forces",
         "Draw a green line line representing the velocity of each active contact point.", 0, "entity, world", contact,
         far},
        {"Actor Active Contact Normals", "Draw a red line for the normal direction of each active contact point.", 0,
         "entity, world", contact, far},
        {"Actor Active Contact Positions", "Draw a little sphere at each active contact point", 0, "entity, world",
         contact, far},
        {"Actor Active Contact Velocities",
         "Draw a green line line representing the velocity of each active contact point.", 0, "entity, world", contact,
         far},
        {"Actor Node Contact Forces", "Draw a magenta line representing the contact force on each surface node.", 0,
         "entity, world", contact, StoragesOf<CRequiresFarSdfEvaluation, TagRodActor>(r)},
        {"Rigid Velocity",
         "Draw a cyan/magenta lines representing actor's linear/angular velocity",
         0,
         "world",
         StoragesOf<CRootTransform, CPrevRigidVelocity>(r),
         {}},
        {"Actor SDF Distances",
         "Draw a point representing distance to nearest collider at a contact point.",
         0,
         "entity, world",
         contact,
         {}},
        {"Actor Bsh Distance Samples", "Draw wireframe points for distance.", 0, "local",
         StoragesOf<CSimplicialMesh>(r), notDrawn},
        {"Actor Bsh Proxy Values", "Draw wireframe points for distance.", 0, "local", StoragesOf<CSimplicialMesh>(r),
         notDrawn},
        {"Actor Bsh", "Draw Bsh Structure", 0, "local", StoragesOf<CSimplicialMesh>(r), notDrawn},
        {"Articulated Target Pose",
         "Draw wireframe meshes for the links of an articulated actor at the target pose of\nits pose controller. "
         "This visualizes where the controller is trying to move the actor.",
         -1, "world", StoragesOf<CArticulatedProps, CGroupMembers, CControllerTarget<C>>(r), notDrawn},
        {"Spatial Tendon",
         "Draw the routed path (line segments + waypoint markers) of spatial tendons on\narticulated actors. "
         "Linear-joint terms contribute a symbolic gizmo: a yellow\nmarker at the joint origin, plus a cyan axis arrow "
         "whose length and sign equal\nthe term's contribution to tendon length (`coefficient * dofValue`). "
         "Revolute\njoints additionally draw a cyan circle of radius `|coefficient|` (the moment\narm) centered at "
         "the joint origin and orthogonal to the joint axis.",
         -1, "world", jointTerms, notDrawn},
        {"Linear Transmission Terms",
         "Draw a symbolic gizmo for each fixed-joint term of a linear transmission on an\narticulated actor: a "
         "yellow marker at the joint origin, plus a cyan axis arrow whose\nlength and sign equal the term's "
         "contribution to the transmission displacement\n(`coefficient * dofValue`). Revolute joints additionally "
         "draw a cyan circle of radius\n`|coefficient|` (the moment arm) centered at the joint origin and orthogonal "
         "to the\njoint axis. Consecutive term origins are joined by a connecting polyline.",
         -1, "world", jointTerms, notDrawn},
    };
    entries.insert(entries.end(), rest.begin(), rest.end());
    return entries;
}

TEST(DebugDrawCatalogue, RegistersItsFiftySystemsInTableOrderThenFinalises) {
    Registry registry;
    RecordingDebugDraw recording(registry);
    RegisterDebugDrawSystems(recording);
    const std::vector<CatalogueEntry> expected = ExpectedCatalogue(registry);
    ASSERT_EQ(expected.size(), 50u);
    ASSERT_EQ(recording.registrations.size(), expected.size());
    EXPECT_EQ(recording.finalizations, 1);
    for (size_t i = 0; i < expected.size(); ++i) {
        const RecordingDebugDraw::Registration& got = recording.registrations[i];
        const CatalogueEntry& want = expected[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(got.system.name, want.name) << "registration " << i;
        EXPECT_EQ(got.system.description, want.description);
        EXPECT_EQ(got.system.priority, want.priority);
        EXPECT_EQ(Callbacks(got.system), want.callbacks);
        EXPECT_EQ(got.included, want.included);
        EXPECT_EQ(got.excluded, want.excluded);
    }
}

TEST(DebugDrawCatalogue, ViewersAddressTheSystemsInTheByteOrderOfTheirNames) {
    Registry registry;
    std::unique_ptr<DebugDrawInternal> debugDraw = DebugDrawInternal::Create(registry);
    RegisterDebugDrawSystems(*debugDraw);
    std::vector<std::string> names;
    for (const CatalogueEntry& entry : ExpectedCatalogue(registry)) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    ASSERT_EQ(debugDraw->GetNumSystems(), 50);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(debugDraw->GetSystemName(i), names[size_t(i)]) << "index " << i;
        EXPECT_EQ(debugDraw->FindSystem(names[size_t(i)]), i);
    }
    EXPECT_EQ(debugDraw->GetSystemName(0), "Actor AABB Local");
    for (int level = 0; level < 10; ++level) {
        EXPECT_EQ(debugDraw->GetSystemName(12 + level), FormatString("Actor Contact Samples BSH (level %.2d)", level));
    }
    EXPECT_EQ(debugDraw->GetSystemName(22), "Actor Mesh");
    EXPECT_EQ(debugDraw->GetSystemName(39), "Articulated Target Pose");
    EXPECT_EQ(debugDraw->GetSystemName(49), "Spatial Tendon");
    const int level3 = debugDraw->FindSystem("Actor Contact Samples BSH (level 03)");
    EXPECT_EQ(debugDraw->GetSystemDescription(level3),
              "Draw the contact sample bounding sphere hierarchy at tree depth 3.");
}

// ---- drawing on hand-made entities

using testing::Line;
using testing::Picture;

class DebugDrawSystemsTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _registry.ctx().emplace<CSceneHandle>(3u);
        _debugDraw = DebugDrawInternal::Create(_registry);
        RegisterDebugDrawSystems(*_debugDraw);
        _debugDraw->SetEnabled(true);
    }
    void TearDown() override {
        _debugDraw.reset();
        LogCaptureTest::TearDown();
    }

    entt::entity Actor(const TransformRT& root = {}) {
        const entt::entity e = _registry.create();
        _registry.emplace<CRootTransform>(e).worldFromLocal = root;
        return e;
    }
    // Creation ends: the systems see the entity from now on.
    void Finish(entt::entity e) { _registry.emplace<TagFullyInitialized>(e); }

    void Enable(const char* name, bool enabled = true) {
        const int index = _debugDraw->FindSystem(name);
        ASSERT_GE(index, 0) << name;
        _debugDraw->SetSystemEnabled(index, enabled);
    }
    // What the enabled systems draw now.
    Picture Collected() { return testing::PictureOf(_debugDraw->Collect()); }
    // What the system alone draws.
    Picture Draw(const char* name) {
        Enable(name);
        Picture picture = Collected();
        Enable(name, false);
        return picture;
    }

    ActorHandle HandleOf(entt::entity e) const { return ActorHandle::FromParts(3u, entt::to_integral(e)); }

    Registry _registry;
    std::unique_ptr<DebugDrawInternal> _debugDraw;
};

void ExpectNear(const Vec3& got, const Vec3& want, float tolerance = 1e-5f) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
    }
}

float Length(const Vec3& a, const Vec3& b) {
    return std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
}

// The lowest and highest corner over a picture's line vertices.
Aabb Extent(const Picture& picture) {
    Aabb box;
    box.min = Simd<float, 4>{INFINITY, INFINITY, INFINITY, 1.0f};
    box.max = Simd<float, 4>{-INFINITY, -INFINITY, -INFINITY, 1.0f};
    for (const Line& line : picture.lines) {
        for (const Vec3& p : {line.a, line.b}) {
            for (int i = 0; i < 3; ++i) {
                box.min[i] = std::min(box.min[i], p[i]);
                box.max[i] = std::max(box.max[i], p[i]);
            }
        }
    }
    return box;
}

void ExpectBox(const Picture& picture, const Vec3& lo, const Vec3& hi, uint32_t color) {
    ASSERT_EQ(picture.lines.size(), 12u);
    for (const Line& line : picture.lines) {
        EXPECT_EQ(line.color, color);
    }
    const Aabb extent = Extent(picture);
    ExpectNear(Vec3{extent.min[0], extent.min[1], extent.min[2]}, lo);
    ExpectNear(Vec3{extent.max[0], extent.max[1], extent.max[2]}, hi);
}

TEST_F(DebugDrawSystemsTest, RootFramesAndPivotAxes) {
    const entt::entity e = Actor();
    Finish(e);
    const Picture axes = Draw("Actor Root Transform");
    ASSERT_EQ(axes.lines.size(), 3u);
    const Vec3 tips[3] = {{0.05f, 0, 0}, {0, 0.05f, 0}, {0, 0, 0.05f}};
    const uint32_t colors[3] = {0xff0000ffu, 0xff00ff00u, 0xffff0000u};
    for (int i = 0; i < 3; ++i) {
        ExpectNear(axes.lines[size_t(i)].a, {0, 0, 0});
        ExpectNear(axes.lines[size_t(i)].b, tips[i]);
        EXPECT_EQ(axes.lines[size_t(i)].color, colors[i]);
    }

    // A soft actor's pivot frame, its axes as long as the mesh's largest extent (1 x 3 x 2).
    const entt::entity soft = Actor(TransformRT{{}, {10, 0, 0}});
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 3, 0}, {0, 0, 2}};
    const std::vector<NdArray<int, 3>> faces = {{0, 1, 2}, {0, 2, 3}};
    _registry.emplace<CSimplicialMesh>(soft).mesh = std::make_shared<TriangularMesh>(nodes, faces);
    _registry.emplace<CRigidTransformEval>(soft).value.translation = {0.5f, 0.5f, 0.5f};
    Finish(soft);
    const Picture pivot = Draw("Actor Rigid Pivot Eval Point");
    ASSERT_EQ(pivot.lines.size(), 3u);
    ExpectNear(pivot.lines[0].a, {10.5f, 0.5f, 0.5f});
    ExpectNear(pivot.lines[0].b, {13.5f, 0.5f, 0.5f});
    ExpectNear(pivot.lines[2].b, {10.5f, 0.5f, 3.5f});
}

TEST_F(DebugDrawSystemsTest, InertiaAxesScaleWithTheirMomentsAndBrokenTensorsDrawNothing) {
    const auto body = [&](const Vec3& diagonal, float offDiagonal) {
        const entt::entity e = Actor(TransformRT{kQuarterTurnZ, {1, 0, 0}});
        CRigidBodyInertia& inertia = _registry.emplace<CRigidBodyInertia>(e);
        inertia.centerOfMass = Simd<float, 4>{0.0f, 1.0f, 0.0f, 1.0f};
        for (int i = 0; i < 3; ++i) {
            inertia.inertia[i][i] = diagonal[i];
        }
        inertia.inertia[1][0] = inertia.inertia[0][1] = offDiagonal;
        Finish(e);
        return e;
    };
    const entt::entity zero = body({0, 0, 0}, 0);
    EXPECT_TRUE(Draw("Actor Rigid Body Inertia").lines.empty());
    EXPECT_TRUE(Draw("Actor Rigid Body Inertia").spheres.empty()) << "not even the centre's sphere";
    _registry.destroy(zero);

    const entt::entity broken = body({1, 1, 1}, std::numeric_limits<float>::quiet_NaN());
    const Picture nan = Draw("Actor Rigid Body Inertia");
    EXPECT_TRUE(nan.lines.empty() && nan.spheres.empty());
    _registry.destroy(broken);

    // Moments (2, 1, 0): axes of 0.1 and 0.05 along the turned x and y, none for the zero moment.
    body({2, 1, 0}, 0);
    const Picture picture = Draw("Actor Rigid Body Inertia");
    const Vec3 center{0.0f, 0.0f, 0.0f}; // (0, 1, 0) turned to (-1, 0, 0), then moved by (1, 0, 0)
    ASSERT_EQ(picture.lines.size(), 2u);
    ExpectNear(picture.lines[0].a, center);
    EXPECT_NEAR(Length(picture.lines[0].a, picture.lines[0].b), 0.1f, 1e-6f);
    EXPECT_NEAR(std::fabs(picture.lines[0].b[1]), 0.1f, 1e-6f) << "the body's x axis turned onto y";
    EXPECT_NEAR(Length(picture.lines[1].a, picture.lines[1].b), 0.05f, 1e-6f);
    EXPECT_NEAR(std::fabs(picture.lines[1].b[0]), 0.05f, 1e-6f) << "the body's y axis turned onto x";
    ASSERT_EQ(picture.spheres.size(), 1u);
    ExpectNear(picture.spheres[0].position, center);
    EXPECT_EQ(picture.spheres[0].radius, 0.006f);
    EXPECT_EQ(picture.spheres[0].color, 0xff00a5ffu);
    EXPECT_EQ(picture.lines[0].color, 0xff00a5ffu);
}

TEST_F(DebugDrawSystemsTest, ActorBoxesInTheActorsFrameAndInTheWorld) {
    const entt::entity e = Actor(TransformRT{{}, {0, 2, 0}});
    _registry.emplace<CBoundingVolume<TimeStep::Current>>(e).localShape = Sphere{{1, 0, 0}, 0.5f};
    _registry.emplace<CConservativeStepBounds>(e).box.max = Simd<float, 4>{1, 2, 3, 1};
    Finish(e);
    ExpectBox(Draw("Actor AABB World (tight fit)"), {0.5f, 1.5f, -0.5f}, {1.5f, 2.5f, 0.5f}, 0xff80ff80u);
    // The local box (0.5, -0.5, -0.5) to (1.5, 0.5, 0.5), carried by the root transform.
    ExpectBox(Draw("Actor AABB Local"), {0.5f, 1.5f, -0.5f}, {1.5f, 2.5f, 0.5f}, 0xff808080u);
    ExpectBox(Draw("Actor AABB World (conservative)"), {0, 0, 0}, {1, 2, 3}, 0xff3399ffu);

    // Turned a quarter about z, the local box turns with the actor; the world box encloses it.
    _registry.get<CRootTransform>(e).worldFromLocal.rotation = kQuarterTurnZ;
    _registry.get<CBoundingVolume<TimeStep::Current>>(e).localShape = MakeBox({0, 0, 0}, {2, 1, 1});
    ExpectBox(Draw("Actor AABB World (tight fit)"), {-1, 2, 0}, {0, 4, 1}, 0xff80ff80u);
    const Picture local = Draw("Actor AABB Local");
    ASSERT_EQ(local.lines.size(), 12u);
    ExpectNear(local.lines[0].a, {0, 2, 0});
    // The box's x edge along the world's y.
    ExpectNear(local.lines[0].b, {0, 4, 0});

    // A plane bounds nothing to draw.
    _registry.get<CBoundingVolume<TimeStep::Current>>(e).localShape = Plane{};
    EXPECT_TRUE(Draw("Actor AABB World (tight fit)").lines.empty());
    EXPECT_TRUE(Draw("Actor AABB Local").lines.empty());
}

TEST_F(DebugDrawSystemsTest, CompoundAndIslandBoxesUniteTheirMembersNestedGroupsIncluded) {
    const auto member = [&](const Vec3& lo, const Vec3& hi, bool placed = true) {
        const entt::entity e = _registry.create();
        if (placed) {
            _registry.emplace<CRootTransform>(e).worldFromLocal.translation = {0, 0, 1};
        }
        _registry.emplace<CBoundingVolume<TimeStep::Current>>(e).localShape = MakeBox(lo, hi);
        CConservativeStepBounds& bounds = _registry.emplace<CConservativeStepBounds>(e);
        bounds.box = MakeBox(lo, hi);
        return e;
    };
    const entt::entity a = member({0, 0, 0}, {1, 1, 1});
    const entt::entity b = member({5, 0, 0}, {6, 1, 1});
    const entt::entity unplaced = member({-9, -9, -9}, {9, 9, 9}, false);
    const entt::entity plane = _registry.create();
    _registry.emplace<CRootTransform>(plane);
    _registry.emplace<CBoundingVolume<TimeStep::Current>>(plane).localShape = Plane{};

    // A compound whose second member is a group with a member of its own.
    const entt::entity nested = member({0, -3, 0}, {1, -2, 1});
    const entt::entity group = _registry.create();
    _registry.emplace<CGroupMembers>(group).actors = {b, nested};
    const entt::entity compound = _registry.create();
    _registry.emplace<CGroupMembers>(compound).actors = {a, group, unplaced, plane};
    Finish(compound);
    // The groups' own bounds (none here) never count; the nested group gives b and nested.
    ExpectBox(Draw("Compound AABB World"), {0, -3, 1}, {6, 1, 2}, 0xff8080ffu);

    const entt::entity island = _registry.create();
    _registry.emplace<CIslandMembers>(island).actors = {a, compound};
    Finish(island);
    ExpectBox(Draw("Island AABB World (tight fit)"), {0, -3, 1}, {6, 1, 2}, 0xffff8080u);
    // The conservative bounds count as stored, the unplaced member's too.
    ExpectBox(Draw("Island AABB World (conservative)"), {-9, -9, -9}, {9, 9, 9}, 0xffff33ffu);

    // Nothing to unite, nothing drawn.
    _registry.get<CIslandMembers>(island).actors.clear();
    _registry.get<CGroupMembers>(compound).actors = {unplaced, plane};
    _registry.get<CGroupMembers>(group).actors.clear();
    EXPECT_TRUE(Draw("Island AABB World (tight fit)").lines.empty());
    EXPECT_TRUE(Draw("Island AABB World (conservative)").lines.empty());
    EXPECT_TRUE(Draw("Compound AABB World").lines.empty());
}

TEST_F(DebugDrawSystemsTest, CollidersDrawTheirBoxSphereOrMeshEdges) {
    const entt::entity box = Actor(TransformRT{{}, {0, 0, 1}});
    _registry.emplace<CColliderInfo>(box).type = ColliderType::Box;
    Obb& obb = _registry.emplace<CBoxCollider>(box).value;
    obb.halfExtents = Simd<float, 4>{1, 2, 3, 0};
    Finish(box);
    ExpectBox(Draw("Actor Collider"), {-1, -2, -2}, {1, 2, 4}, 0x40808000u);

    _registry.remove<CBoxCollider>(box);
    _registry.emplace<CSphereCollider>(box).value = Sphere{{1, 0, 0}, 0.25f};
    const Picture sphere = Draw("Actor Collider");
    EXPECT_TRUE(sphere.lines.empty());
    ASSERT_EQ(sphere.spheres.size(), 1u);
    ExpectNear(sphere.spheres[0].position, {1, 0, 1});
    EXPECT_EQ(sphere.spheres[0].radius, 0.25f);
    EXPECT_EQ(sphere.spheres[0].color, 0x40808000u);

    // A mesh collider: one segment per edge of its mesh.
    _registry.remove<CSphereCollider>(box);
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const std::vector<NdArray<int, 3>> faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    auto tetrahedron = std::make_shared<TriangularMesh>(nodes, faces);
    auto& mesh = _registry.emplace<CMeshCollider>(box);
    mesh.collider = std::make_unique<MeshColliderBvh<Aabb>>(tetrahedron);
    mesh.collider->Build(false);
    const Picture edges = Draw("Actor Collider");
    EXPECT_EQ(edges.lines.size(), mesh.collider->GetMesh()->GetEdges().size());
    EXPECT_EQ(edges.lines.size(), 6u);
    for (const Line& line : edges.lines) {
        EXPECT_GE(line.a[2], 1.0f) << "placed by the root transform";
    }

    // Colliders of other kinds (grid, plane, point cloud) draw nothing here.
    _registry.remove<CMeshCollider>(box);
    _registry.get<CColliderInfo>(box).type = ColliderType::Sdf;
    _registry.emplace<CSdfCollider>(box);
    const Picture sdf = Draw("Actor Collider");
    EXPECT_TRUE(sdf.lines.empty() && sdf.spheres.empty());
}

TEST_F(DebugDrawSystemsTest, PointCloudSamplesFollowTheDisplacementsOfTheirNodes) {
    // Four nodes of four floats, node n displaced by (0, 0, n).
    std::vector<float> displacements(16, 0.0f);
    for (int n = 0; n < 4; ++n) {
        displacements[size_t(4 * n + 2)] = float(n);
    }
    const entt::entity e = Actor(TransformRT{{}, {10, 0, 0}});
    _registry.emplace<TagUsePointCloudContact>(e);
    _registry.emplace<CPointCloudColliderParams>(e).radius = 0.1f;
    auto& ref = _registry.emplace<CFinalDisplacementRef<TimeStep::Current>>(e);
    ref.count = int32_t(displacements.size());
    ref.data = displacements.data();
    auto& cloud = _registry.emplace<CColliderPointCloudDiscretization>(e);
    cloud.numDofsPerNode = 4;
    Finish(e);

    // Nodal samples sit at their node; a sample naming a node past the array is left out.
    FemDiscretization<NodalColliderElement> nodal;
    for (const auto& [node, at] : {std::pair{1, Vec3{1, 0, 0}}, {3, Vec3{0, 1, 0}}, {4, Vec3{0, 0, 0}}}) {
        NodalColliderElement& element = nodal.femElements.emplace_back();
        element.node = node;
        element.referencePosition = at;
    }
    cloud.discretization = nodal;
    Picture picture = Draw("Point Cloud Collider");
    ASSERT_EQ(picture.spheres.size(), 2u);
    ExpectNear(picture.spheres[0].position, {11, 0, 1});
    ExpectNear(picture.spheres[1].position, {10, 1, 3});
    EXPECT_EQ(picture.spheres[0].radius, 0.1f);
    EXPECT_EQ(picture.spheres[0].color, 0x40808000u);

    // Seven points a triangle: 7 K spheres, at the reference points where nothing moved.
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const std::vector<int> triangles = {0, 1, 2, 1, 3, 2};
    FemDiscretization<triangular::Pk2DElement<1, 7>> surface;
    for (int t = 0; t < 2; ++t) {
        surface.femElements.emplace_back(t, nodes, triangles);
    }
    cloud.discretization = SurfaceDiscretizationVariant(surface);
    std::fill(displacements.begin(), displacements.end(), 0.0f);
    picture = Draw("Point Cloud Collider");
    ASSERT_EQ(picture.spheres.size(), 14u);
    for (int t = 0; t < 2; ++t) {
        for (int q = 0; q < 7; ++q) {
            const Vec3& p = surface.femElements[size_t(t)].quadraturePositions[q];
            ExpectNear(picture.spheres[size_t(7 * t + q)].position, {p[0] + 10, p[1], p[2]});
            EXPECT_EQ(picture.spheres[size_t(7 * t + q)].radius, 0.1f);
        }
    }
    // Displaced nodes move each point by the barycentric blend: a uniform lift lifts every point.
    for (int n = 0; n < 4; ++n) {
        displacements[size_t(4 * n + 2)] = 0.5f;
    }
    picture = Draw("Point Cloud Collider");
    for (const DebugSphere& s : picture.spheres) {
        EXPECT_NEAR(s.position[2], 0.5f, 1e-6f);
    }

    // Segments: element i joins node i and i + 1, or node 0 for the last of a closed loop.
    for (int n = 0; n < 4; ++n) {
        displacements[size_t(4 * n + 2)] = float(n);
    }
    for (const int wrap : {0, 4}) {
        SCOPED_TRACE(wrap);
        FemDiscretization<segment::Pk1DElement<1, 1>> segments;
        segment::Pk1DElement<1, 1> last;
        last.elementIndex = 3;
        last.numNodes = wrap;
        last.quadraturePositions[0] = {0, 0, 0};
        segments.femElements = {last};
        cloud.discretization = SegmentDiscretizationVariant(segments);
        picture = Draw("Point Cloud Collider");
        if (wrap == 0) {
            EXPECT_TRUE(picture.spheres.empty()) << "node 4 is past the array";
        } else {
            ASSERT_EQ(picture.spheres.size(), 1u);
            EXPECT_NEAR(picture.spheres[0].position[2], 0.5f * 3.0f + 0.5f * 0.0f, 1e-6f);
        }
    }
    FemDiscretization<segment::Pk1DElement<1, 2>> pairs;
    segment::Pk1DElement<1, 2> first;
    first.elementIndex = 0;
    pairs.femElements = {first};
    cloud.discretization = SegmentDiscretizationVariant(pairs);
    picture = Draw("Point Cloud Collider");
    ASSERT_EQ(picture.spheres.size(), 2u);
    EXPECT_NEAR(picture.spheres[0].position[2], 0.21132487f, 1e-6f);
    EXPECT_NEAR(picture.spheres[1].position[2], 0.7886751f, 1e-6f);
}

TEST_F(DebugDrawSystemsTest, PotentialCollidersJoinTheCentresOfTheirBoundingVolumes) {
    const auto actor = [&](const AnyShape& volume, const Vec3& at) {
        const entt::entity e = Actor(TransformRT{{}, at});
        _registry.emplace<CBoundingVolume<TimeStep::Current>>(e).localShape = volume;
        _registry.emplace<TagUseContact>(e);
        _registry.emplace<CPotentialColliders<ContactType::Async>>(e);
        _registry.emplace<CPotentialColliders<ContactType::Sync>>(e);
        return e;
    };
    const entt::entity self = actor(MakeBox({0, 0, 0}, {2, 2, 2}), {0, 0, 0});
    const entt::entity sphere = actor(Sphere{{1, 0, 0}, 5.0f}, {0, 0, 10});
    Obb obb;
    obb.transform.translation = Simd<float, 4>{0, 3, 0, 1};
    const entt::entity oriented = actor(obb, {0, 0, 0});
    const entt::entity floor = actor(Plane{{0, 0, 1}, 2.0f}, {0, 0, 0});
    const entt::entity unplaced = _registry.create();
    Finish(self);
    EXPECT_TRUE(Draw("Potential Colliders").lines.empty()) << "no partners yet";

    _registry.get<CPotentialColliders<ContactType::Sync>>(self).value = {oriented, unplaced};
    _registry.get<CPotentialColliders<ContactType::Async>>(self).value = {sphere, floor};
    const Picture picture = Draw("Potential Colliders");
    ASSERT_EQ(picture.lines.size(), 3u) << "a partner without volume or placement is left out";
    for (const Line& line : picture.lines) {
        ExpectNear(line.a, {1, 1, 1});
        EXPECT_EQ(line.color, 0xFF800080u);
    }
    ExpectNear(picture.lines[0].b, {1, 0, 10});
    ExpectNear(picture.lines[1].b, {0, 0, 2});
    ExpectNear(picture.lines[2].b, {0, 3, 0});
}

// A rigid actor with contact records, as the contact query leaves them after a step.
class ContactSystemsTest : public DebugDrawSystemsTest {
protected:
    entt::entity ContactActor() {
        const entt::entity e = Actor(TransformRT{{}, {0, 0, 1}});
        _registry.emplace<CActiveCollisions<ContactType::Async, TimeStep::Current>>(e);
        _registry.emplace<CContactSamples<TimeStep::Current>>(e);
        Finish(e);
        return e;
    }
    // The outputs a user's queries hold, so that they outlive the systems drawn one at a time.
    void HoldQueries(entt::entity e) {
        for (const QueryType type : {QueryType::ContactPoints, QueryType::NodeContactForces, QueryType::NodePositions,
                                     QueryType::SurfaceNodePositions, QueryType::SdfDistances}) {
            AddRemoveOrRefComponentsForQuery(_registry, e, type, true, false);
        }
        ecs::AddOrIncRefComponent<CQueryContactSamples>(_registry, e);
    }
    void SetContacts(entt::entity e, const std::vector<QueryContactPoint>& records) {
        auto& points = _registry.get<CQueryContactPoints>(e).contacts;
        points.Clear();
        for (const QueryContactPoint& r : records) {
            points.push_back(r);
        }
    }
};

TEST_F(ContactSystemsTest, ContactSystemsHoldTheirQueriesWhileTheyDrawAnActor) {
    const entt::entity e = ContactActor();
    Enable("Actor Active Contact Forces");
    ASSERT_TRUE(_registry.all_of<CQueryContactPoints>(e));
    EXPECT_EQ(_registry.get<CQueryContactPoints>(e).referenceCount, 1);
    Enable("Actor Active Contact Normals");
    EXPECT_EQ(_registry.get<CQueryContactPoints>(e).referenceCount, 2);
    Enable("Actor Active Contact Forces", false);
    EXPECT_EQ(_registry.get<CQueryContactPoints>(e).referenceCount, 1);
    Enable("Actor Active Contact Normals", false);
    EXPECT_FALSE(_registry.all_of<CQueryContactPoints>(e));

    // Each system takes the outputs it reads.
    Enable("Actor Active Contact Positions");
    EXPECT_TRUE((_registry.all_of<CQueryContactPoints, CQuerySurfaceNodePositions>(e)));
    Enable("Actor Node Contact Forces");
    EXPECT_TRUE((_registry.all_of<CQueryNodeContactForces, CQueryNodePositions>(e)));
    EXPECT_EQ(_registry.get<CQuerySurfaceNodePositions>(e).referenceCount, 2);
    Enable("Actor SDF Distances");
    Enable("Actor Contact Samples");
    EXPECT_TRUE((_registry.all_of<CQuerySdfDistances, CQueryContactSamples>(e)));

    // The master switch takes them all back; so does the actor leaving the views.
    _debugDraw->SetEnabled(false);
    EXPECT_FALSE((_registry.any_of<CQueryContactPoints, CQuerySurfaceNodePositions, CQueryNodeContactForces,
                                   CQueryNodePositions, CQuerySdfDistances, CQueryContactSamples>(e)));
    _debugDraw->SetEnabled(true);
    EXPECT_TRUE((_registry.all_of<CQueryContactPoints, CQuerySdfDistances, CQueryContactSamples>(e)));
    _registry.emplace<CRequiresFarSdfEvaluation>(e);
    EXPECT_FALSE((_registry.any_of<CQueryContactPoints, CQueryNodeContactForces>(e)));
    EXPECT_TRUE(_registry.all_of<CQuerySdfDistances>(e)) << "the distances do not leave out far-field actors";
    _registry.remove<CRequiresFarSdfEvaluation>(e);
    EXPECT_EQ(_registry.get<CQueryContactPoints>(e).referenceCount, 1);

    // A rod is never visited by the node forces and takes nothing for them.
    const entt::entity rod = Actor();
    _registry.emplace<TagRodActor>(rod);
    _registry.emplace<CActiveCollisions<ContactType::Async, TimeStep::Current>>(rod);
    Finish(rod);
    EXPECT_FALSE((_registry.any_of<CQueryNodeContactForces, CQueryNodePositions>(rod)));
    EXPECT_TRUE(_registry.all_of<CQueryContactPoints>(rod));
    _debugDraw.reset();
    EXPECT_FALSE((_registry.any_of<CQueryContactPoints, CQuerySdfDistances>(e)));
}

TEST_F(ContactSystemsTest, ContactRecordsDrawForcesNormalsPositionsAndVelocities) {
    const entt::entity e = ContactActor();
    HoldQueries(e);
    QueryContactPoint towardsSelf;
    towardsSelf.actorB = HandleOf(e);
    towardsSelf.posA = {1, 0, 0};
    towardsSelf.posB = {0, 1, 0};
    towardsSelf.normal = {0, 0, 2};
    towardsSelf.force = {1, 0, 0};
    towardsSelf.pointVelocityA = {10, 0, 0};
    towardsSelf.pointVelocityB = {0, 10, 0};
    QueryContactPoint towardsOther = towardsSelf;
    towardsOther.actorB = HandleOf(entt::entity{999});
    SetContacts(e, {towardsSelf, towardsOther, towardsOther});

    const Picture forces = Draw("Actor Active Contact Forces");
    ASSERT_EQ(forces.lines.size(), 3u);
    // On the visited actor as the second party: from posB against the force, cyan.
    ExpectNear(forces.lines[0].a, {0, 1, 0});
    ExpectNear(forces.lines[0].b, {-20, 1, 0});
    EXPECT_EQ(forces.lines[0].color, 0xFFFFFF00u);
    ExpectNear(forces.lines[1].a, {1, 0, 0});
    ExpectNear(forces.lines[1].b, {21, 0, 0});
    EXPECT_EQ(forces.lines[1].color, 0xFFFF0000u);

    const Picture normals = Draw("Actor Active Contact Normals");
    ASSERT_EQ(normals.lines.size(), 3u);
    ExpectNear(normals.lines[0].a, {0, 1, 0});
    ExpectNear(normals.lines[0].b, {0, 1, 0.01f});
    EXPECT_EQ(normals.lines[0].color, 0xFF0000FFu);

    const Picture positions = Draw("Actor Active Contact Positions");
    ASSERT_EQ(positions.spheres.size(), 3u);
    EXPECT_TRUE(positions.lines.empty());
    ExpectNear(positions.spheres[0].position, {0, 1, 0});
    EXPECT_EQ(positions.spheres[0].radius, 0.0004f);
    EXPECT_EQ(positions.spheres[0].color, 0xFFFF00FFu);

    const Picture velocities = Draw("Actor Active Contact Velocities");
    ASSERT_EQ(velocities.lines.size(), 6u);
    ExpectNear(velocities.lines[0].b, {2, 0, 0});
    EXPECT_EQ(velocities.lines[0].color, 0xFFFFFF00u);
    ExpectNear(velocities.lines[1].b, {0, 2, 0});
    EXPECT_EQ(velocities.lines[1].color, 0xFFFF0000u);

    // Many records go out in batches; every one is drawn.
    SetContacts(e, std::vector<QueryContactPoint>(300, towardsOther));
    EXPECT_EQ(Draw("Actor Active Contact Velocities").lines.size(), 600u);
}

TEST_F(ContactSystemsTest, NodeForcesSamplesDistancesAndRigidVelocity) {
    const entt::entity e = ContactActor();
    HoldQueries(e);
    // Node positions come from the surface list when the simulation-node list is empty.
    auto& surface = _registry.get<CQuerySurfaceNodePositions>(e).positions;
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f}) {
        surface.push_back(v);
    }
    auto& forces = _registry.get<CQueryNodeContactForces>(e).forces;
    forces.push_back({1, {0, 0, 0.5f}});
    forces.push_back({7, {0, 0, 1}});
    Picture picture = Draw("Actor Node Contact Forces");
    ASSERT_EQ(picture.lines.size(), 1u) << "a node outside the list is left out";
    ExpectNear(picture.lines[0].a, {1, 0, 1});
    ExpectNear(picture.lines[0].b, {1, 0, 11});
    EXPECT_EQ(picture.lines[0].color, 0xFFFF00FFu);
    auto& nodes = _registry.get<CQueryNodePositions>(e).nodePositions;
    for (float v : {0.0f, 0.0f, 0.0f, 0.0f, 5.0f, 0.0f}) {
        nodes.push_back(v);
    }
    ExpectNear(Draw("Actor Node Contact Forces").lines[0].a, {0, 5, 1});

    // Samples in the actor's frame.
    auto& samples = _registry.get<CQueryContactSamples>(e).positions;
    for (float v : {0.0f, 0.0f, 0.0f, 1.0f, 2.0f, 3.0f}) {
        samples.push_back(v);
    }
    picture = Draw("Actor Contact Samples");
    ASSERT_EQ(picture.spheres.size(), 2u);
    ExpectNear(picture.spheres[1].position, {1, 2, 4});
    EXPECT_EQ(picture.spheres[1].radius, 0.0005f);
    EXPECT_EQ(picture.spheres[1].color, 0xFF808080u);

    // Distances coloured within their own range; world positions as stored.
    auto& sdf = _registry.get<CQuerySdfDistances>(e);
    EXPECT_TRUE(Draw("Actor SDF Distances").spheres.empty());
    for (float d : {-1.0f, 0.0f, 2.0f}) {
        sdf.distances.push_back(d);
        for (int k = 0; k < 3; ++k) {
            sdf.worldPositions.push_back(d);
        }
    }
    picture = Draw("Actor SDF Distances");
    ASSERT_EQ(picture.spheres.size(), 3u);
    EXPECT_EQ(picture.spheres[0].color, SignedDistanceColor(-1, -1, 2));
    EXPECT_EQ(picture.spheres[1].color, 0xFFFFFFFFu);
    EXPECT_EQ(picture.spheres[2].color, 0xFF0000FFu);
    ExpectNear(picture.spheres[2].position, {2, 2, 2});
    EXPECT_EQ(picture.spheres[2].radius, 0.004f);

    // A body at rest: two zero-length segments at the world position of its pivot.
    const entt::entity rest = Actor(TransformRT{kQuarterTurnZ, {0, 0, 1}});
    _registry.emplace<CPrevRigidVelocity>(rest).pivot = Simd<float, 4>{1, 0, 0, 1};
    Finish(rest);
    picture = Draw("Rigid Velocity");
    ASSERT_EQ(picture.lines.size(), 2u);
    for (const Line& line : picture.lines) {
        ExpectNear(line.a, {0, 1, 1});
        ExpectNear(line.b, {0, 1, 1});
    }
    EXPECT_EQ(picture.lines[0].color, 0xFFFFFF00u);
    EXPECT_EQ(picture.lines[1].color, 0xFFFF00FFu);
    _registry.get<CPrevRigidVelocity>(rest).linearVelocity = Simd<float, 4>{0, 0, 2, 0};
    ExpectNear(Draw("Rigid Velocity").lines[0].b, {0, 1, 1.1f});
}

TEST(SignedDistanceColor, RampsFromWhiteToRedAndBlueByTheLargerMagnitude) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float value;
        float lo;
        float hi;
        uint32_t color;
    };
    const Case cases[] = {
        // {-1, 0, 2}: m = 2.
        {-1, -1, 2, 0xFFFF7F7Fu}, // red 127, green 127, blue 255
        {0, -1, 2, 0xFFFFFFFFu},
        {2, -1, 2, 0xFF0000FFu},
        {1, -1, 2, 0xFF7F7FFFu}, // 255 - 127.5 truncated
        {-2, -2, 1, 0xFFFF0000u},
        {0, 0, 0, 0xFFFFFFFFu},
        {-kInf, -1, 2, 0xFFFF0000u},
        {kInf, -1, 2, 0xFF0000FFu},
        // An unbounded range gives finite values the middle of the ramp; NaN too.
        {1, -kInf, 2, 0xFFFFFFFFu},
        {1, -1, kInf, 0xFFFFFFFFu},
        {kNaN, -1, 2, 0xFFFFFFFFu},
        {1, kNaN, 2, 0xFFFFFFFFu},
        // Outside its range a value stops at the pure colour.
        {5, -1, 2, 0xFF0000FFu},
        {-5, -1, 2, 0xFFFF0000u},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SignedDistanceColor(c.value, c.lo, c.hi), c.color)
            << c.value << " in [" << c.lo << ", " << c.hi << "]";
    }
}

TEST_F(DebugDrawSystemsTest, SampleTreeLevelsCutTheHierarchyAtTheirDepth) {
    // The eight corners of a cube, one per leaf: a full tree with its leaves at depth 3.
    std::vector<Vec3> corners;
    for (int c = 0; c < 8; ++c) {
        corners.push_back({float(c & 1), float((c >> 1) & 1), float((c >> 2) & 1)});
    }
    const entt::entity e = Actor();
    auto& samples = _registry.emplace<CContactSamples<TimeStep::Current>>(e);
    samples.positions = corners;
    BvhTreeParams params;
    params.maxLeafSize = 1;
    params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    SampleHierarchy hierarchy;
    hierarchy.object = std::make_unique<PointSetBvhObject<Sphere>>(Span<const Vec3>(samples.positions));
    hierarchy.tree = std::make_unique<BvhTree<Sphere>>(hierarchy.object.get(), params);
    const BvhTree<Sphere>& tree = *hierarchy.tree;
    ASSERT_EQ(tree.GetNodeCount(), 15);
    samples.bsh = std::move(hierarchy);
    Finish(e);

    constexpr uint32_t kAtDepth = 0x8066B2FFu;
    constexpr uint32_t kShallowLeaf = 0x80FFB266u;
    const auto count = [](const Picture& p, uint32_t color) {
        return std::count_if(p.spheres.begin(), p.spheres.end(),
                             [color](const DebugSphere& s) { return s.color == color; });
    };
    const auto level = [&](int l) { return Draw(FormatString("Actor Contact Samples BSH (level %.2d)", l).c_str()); };
    const Picture root = level(0);
    ASSERT_EQ(root.spheres.size(), 1u);
    EXPECT_EQ(root.spheres[0].color, kAtDepth);
    ExpectNear(root.spheres[0].position, tree.GetRootBv().center);
    EXPECT_EQ(root.spheres[0].radius, tree.GetRootBv().radius);
    EXPECT_EQ(count(level(2), kAtDepth), 4);
    EXPECT_EQ(count(level(2), kShallowLeaf), 0);
    EXPECT_EQ(count(level(3), kAtDepth), 8);
    for (int l = 4; l < 10; ++l) {
        const Picture deep = level(l);
        EXPECT_EQ(count(deep, kShallowLeaf), 8) << l;
        EXPECT_EQ(deep.spheres.size(), 8u) << l;
    }
    EXPECT_TRUE(level(2).lines.empty());

    // A tree of one node: the root at level 0, a shallow leaf below.
    auto& single = _registry.get<CContactSamples<TimeStep::Current>>(e);
    single.positions.resize(1);
    single.bsh->tree.reset();
    single.bsh->object = std::make_unique<PointSetBvhObject<Sphere>>(Span<const Vec3>(single.positions));
    single.bsh->tree = std::make_unique<BvhTree<Sphere>>(single.bsh->object.get(), params);
    ASSERT_EQ(single.bsh->tree->GetNodeCount(), 1);
    EXPECT_EQ(count(level(0), kAtDepth), 1);
    for (int l = 1; l < 10; ++l) {
        EXPECT_EQ(count(level(l), kShallowLeaf), 1) << l;
    }

    // No hierarchy, nothing; the exclusion tag does not apply to these systems.
    Error error;
    _debugDraw->SetActorDebugDrawEnabled(HandleOf(e), false, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_EQ(level(5).spheres.size(), 1u);
    single.bsh.reset();
    EXPECT_TRUE(level(0).spheres.empty());
}

// ---- nodes, elements, meshes and normals on hand-made entities

Vec3 AddScaled(const Vec3& a, float s, const Vec3& b) {
    return {a[0] + s * b[0], a[1] + s * b[1], a[2] + s * b[2]};
}
Vec3 Add(const Vec3& a, const Vec3& b) {
    return AddScaled(a, 1.0f, b);
}

void SetList(DynamicArray<float>& list, const std::vector<Vec3>& points) {
    list.Clear();
    for (const Vec3& p : points) {
        for (int i = 0; i < 3; ++i) {
            list.push_back(p[i]);
        }
    }
}

// A unit tetrahedron: its four corners, its four faces and its six edges.
const std::vector<Vec3> kTetCorners = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

std::shared_ptr<TetrahedralMesh> UnitTet() {
    const NdArray<int, 4> tet{0, 1, 2, 3};
    return std::make_shared<TetrahedralMesh>(Span<const Vec3>(kTetCorners.data(), kTetCorners.size()),
                                             Span<const NdArray<int, 4>>(&tet, 1));
}

std::shared_ptr<TriangularMesh> TetSurface() {
    const std::vector<NdArray<int, 3>> faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    return std::make_shared<TriangularMesh>(Span<const Vec3>(kTetCorners.data(), kTetCorners.size()),
                                            Span<const NdArray<int, 3>>(faces.data(), faces.size()));
}

class MeshSystemsTest : public DebugDrawSystemsTest {
protected:
    // A soft tetrahedron whose query outputs the test holds, so that they outlive the systems it
    // draws one at a time.
    entt::entity SoftTet(const TransformRT& root = {}) {
        const entt::entity e = Actor(root);
        _registry.emplace<TagSoftActor>(e);
        _registry.emplace<CSimplicialMesh>(e).mesh = UnitTet();
        _registry.emplace<CTetrahedralMesh>(e).mesh = UnitTet();
        _registry.emplace<CSurfaceMesh>(e).mesh = TetSurface();
        _registry.emplace<CRigidTransformEval>(e);
        for (const QueryType type : {QueryType::NodePositions, QueryType::SurfaceNodePositions,
                                     QueryType::SurfaceNodeNormals, QueryType::ElasticEnergy}) {
            AddRemoveOrRefComponentsForQuery(_registry, e, type, true, false);
        }
        SetList(_registry.get<CQueryNodePositions>(e).nodePositions, kTetCorners);
        SetList(_registry.get<CQuerySurfaceNodePositions>(e).positions, kTetCorners);
        Finish(e);
        return e;
    }
};

TEST_F(MeshSystemsTest, SystemsOnOneQueryShareItUntilBothAreOff) {
    const entt::entity e = Actor();
    _registry.emplace<CSurfaceMesh>(e).mesh = TetSurface();
    Finish(e);
    struct Step {
        const char* system;
        bool enable;
        bool present;
        int32_t count;
    };
    // The normals' query keeps the positions too: the node normals hold two references.
    const Step steps[] = {{"Actor Mesh", true, true, 1},
                          {"Actor Node Normals", true, true, 3},
                          {"Actor Mesh", false, true, 2},
                          {"Actor Node Normals", false, false, 0}};
    for (const Step& step : steps) {
        Enable(step.system, step.enable);
        ASSERT_EQ(_registry.all_of<CQuerySurfaceNodePositions>(e), step.present) << step.system;
        if (step.present) {
            EXPECT_EQ(_registry.get<CQuerySurfaceNodePositions>(e).referenceCount, step.count) << step.system;
        }
    }
    EXPECT_FALSE(_registry.all_of<CQuerySurfaceNodeNormals>(e));

    // Each system takes the outputs it draws from, and gives them back.
    Enable("Actor Quadrature Points");
    EXPECT_FALSE(_registry.all_of<CQueryQuadraturePointsPosition>(e)) << "not in the view without contact samples";
    Enable("Actor Quadrature Points", false);
    _registry.emplace<CContactSamples<TimeStep::Current>>(e);
    _registry.emplace<CVisualMesh>(e).mesh = TetSurface();
    _registry.emplace<CSdfCollider>(e);
    for (const char* system : {"Actor Quadrature Points", "Actor Visual Normals", "Actor SDF Normals"}) {
        Enable(system);
    }
    EXPECT_TRUE((_registry.all_of<CQueryQuadraturePointsPosition, CQueryElementsDeformationGradient,
                                  CQueryVisualNodePositions, CQueryVisualNodeNormals, CQuerySdfSurface>(e)));
    _debugDraw->SetEnabled(false);
    EXPECT_FALSE((_registry.any_of<CQueryQuadraturePointsPosition, CQueryElementsDeformationGradient,
                                   CQueryVisualNodePositions, CQueryVisualNodeNormals, CQuerySdfSurface>(e)));
}

TEST_F(MeshSystemsTest, ConstrainedNodesAreGreenCubes) {
    const entt::entity e = Actor();
    _registry.emplace<TagSoftActor>(e);
    auto& bc = _registry.emplace<CDofPositionsBC>(e);
    Finish(e);
    EXPECT_TRUE(Draw("Actor Node BCs").lines.empty());

    // Nodes 0 and 2 held whole; a lone DOF of node 1 places no cube.
    bc.dofIndices = {0, 1, 2, 4, 6, 7, 8};
    bc.dofValues = {1, 2, 3, 9, -1, 0, 0.5f};
    const Picture cubes = Draw("Actor Node BCs");
    ASSERT_EQ(cubes.lines.size(), 24u);
    const Picture first{std::vector<Line>(cubes.lines.begin(), cubes.lines.begin() + 12), {}};
    const Picture second{std::vector<Line>(cubes.lines.begin() + 12, cubes.lines.end()), {}};
    ExpectBox(first, {0.998f, 1.998f, 2.998f}, {1.002f, 2.002f, 3.002f}, 0xff00ff00u);
    ExpectBox(second, {-1.002f, -0.002f, 0.498f}, {-0.998f, 0.002f, 0.502f}, 0xff00ff00u);
}

TEST_F(MeshSystemsTest, ElasticEnergyColoursTheBoundaryFromGreenToRed) {
    const entt::entity e = SoftTet(TransformRT{{}, {0, 0, 2}});
    auto& energy = _registry.get<CQueryElasticEnergy>(e);
    energy.restEnergy = 0.0f;
    energy.energy = 0.2f;
    EXPECT_TRUE(Draw("Actor Mesh Elastic Energy").lines.empty()) << "no reference energy yet";
    energy.isValid = true;
    struct Case {
        float above;
        uint32_t color;
    };
    const Case cases[] = {{0.0f, 0xff00ff00u}, {0.025f, 0xff00ff7fu}, {0.05f, 0xff00ffffu},
                          {0.1f, 0xff0000ffu}, {0.5f, 0xff0000ffu},  {-0.3f, 0xff00ff00u},
                          {NAN, 0xff00ff00u}};
    for (const Case& c : cases) {
        energy.energy = energy.restEnergy + c.above;
        const Picture picture = Draw("Actor Mesh Elastic Energy");
        ASSERT_EQ(picture.lines.size(), 6u) << "the tetrahedron's boundary edges";
        for (const Line& line : picture.lines) {
            EXPECT_EQ(line.color, c.color) << c.above;
        }
        const Aabb extent = Extent(picture);
        EXPECT_FLOAT_EQ(extent.min[2], 2.0f) << "carried by the root transform";
    }
}

TEST_F(MeshSystemsTest, QuadraturePointsGrowWithTheDeformation) {
    const entt::entity e = Actor();
    _registry.emplace<CContactSamples<TimeStep::Current>>(e);
    ecs::AddOrIncRefComponent<CQueryQuadraturePointsPosition>(_registry, e);
    AddRemoveOrRefComponentsForQuery(_registry, e, QueryType::ElementsDeformationGradient, true, false);
    Finish(e);
    SetList(_registry.get<CQueryQuadraturePointsPosition>(e).positions, {{1, 0, 0}, {0, 1, 0}});
    for (const DebugSphere& s : Draw("Actor Quadrature Points").spheres) {
        EXPECT_FLOAT_EQ(s.radius, 0.0004f) << "no gradients: the base radius";
    }
    auto& gradients = _registry.get<CQueryElementsDeformationGradient>(e).deformationGradients;
    for (const float scale : {1.0f, 2.0f}) {
        for (int k = 0; k < 9; ++k) {
            gradients.push_back(k % 4 == 0 ? scale : 0.0f);
        }
    }
    const Picture picture = Draw("Actor Quadrature Points");
    ASSERT_EQ(picture.spheres.size(), 2u);
    EXPECT_NEAR(picture.spheres[0].radius, 0.0004f, 1e-6f);
    EXPECT_NEAR(picture.spheres[1].radius, 0.05304f, 1e-5f);
    EXPECT_EQ(picture.spheres[1].color, 0xff0000ffu);
    ExpectNear(picture.spheres[1].position, {0, 1, 0});

    // A third point without a gradient is engine data gone wrong: asserted, and no gradient is
    // read past the list.
    SetList(_registry.get<CQueryQuadraturePointsPosition>(e).positions, {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    std::vector<std::string> failed;
    assert_impl::SetOnAssertFn([&failed](const char* expression, const char*, const char*, int) {
        failed.emplace_back(expression);
        return false;
    });
    EXPECT_EQ(Draw("Actor Quadrature Points").spheres.size(), 2u);
    // Gradients before any point has been filled in: nothing to draw, and nothing to assert.
    _registry.get<CQueryQuadraturePointsPosition>(e).positions.Clear();
    EXPECT_TRUE(Draw("Actor Quadrature Points").spheres.empty());
    assert_impl::SetOnAssertFn({});
    EXPECT_EQ(failed, std::vector<std::string>{"deformationGradients.size() == points.size()"});
}

TEST_F(MeshSystemsTest, ActiveBoundaryFacesAreOutlinedInFaceOrder) {
    const entt::entity e = SoftTet();
    auto& active = _registry.emplace<CActiveBoundaryFaces>(e);
    EXPECT_TRUE(Draw("Actor Mesh (Active Surface Elements)").lines.empty());
    // Face 9 does not exist and is left out.
    active._activeFaces = {3, 9, 1};
    const Picture picture = Draw("Actor Mesh (Active Surface Elements)");
    ASSERT_EQ(picture.lines.size(), 6u);
    ASSERT_EQ(picture.spheres.size(), 6u);
    const std::vector<NdArray<int, 3>> faces = UnitTet()->GetBoundaryFacesConnectivity();
    ASSERT_EQ(faces.size(), 4u);
    for (size_t k = 0; k < 2; ++k) {
        const NdArray<int, 3>& face = faces[k == 0 ? 3 : 1];
        for (int c = 0; c < 3; ++c) {
            ExpectNear(picture.lines[3 * k + c].a, kTetCorners[size_t(face[c])]);
            ExpectNear(picture.lines[3 * k + c].b, kTetCorners[size_t(face[(c + 1) % 3])]);
            ExpectNear(picture.spheres[3 * k + c].position, kTetCorners[size_t(face[c])]);
            EXPECT_FLOAT_EQ(picture.spheres[3 * k + c].radius, 0.006f);
            EXPECT_EQ(picture.lines[3 * k + c].color, 0xff800080u);
        }
    }
}

TEST_F(MeshSystemsTest, FrozenRootKeepsTheSurfaceWhereItWasUntilReEnabled) {
    const entt::entity e = SoftTet(TransformRT{{}, {1, 0, 0}});
    Enable("Actor Mesh (freeze root)");
    // The closed surface draws all its edges.
    ASSERT_EQ(Collected().lines.size(), 6u);
    EXPECT_FLOAT_EQ(Extent(Collected()).min[0], 1.0f);
    _registry.get<CRootTransform>(e).worldFromLocal = TransformRT{kQuarterTurnZ, {5, 0, 0}};
    EXPECT_FLOAT_EQ(Extent(Collected()).min[0], 1.0f) << "the actor moved, the drawing stays";
    // A deformation relative to the root shows.
    SetList(_registry.get<CQuerySurfaceNodePositions>(e).positions, {{0, 0, 0}, {3, 0, 0}, {0, 1, 0}, {0, 0, 1}});
    EXPECT_FLOAT_EQ(Extent(Collected()).max[0], 4.0f);
    Enable("Actor Mesh (freeze root)", false);
    Enable("Actor Mesh (freeze root)");
    const Aabb moved = Extent(Collected());
    ExpectNear({moved.min[0], moved.min[1], moved.min[2]}, {4, 0, 0});
    ExpectNear({moved.max[0], moved.max[1], moved.max[2]}, {5, 3, 1});
}

TEST_F(MeshSystemsTest, FrozenPivotRemovesRigidMotionAndKeepsTheBend) {
    const entt::entity e = SoftTet(TransformRT{{}, {0, 0, 1}});
    _registry.get<CRigidTransformEval>(e).value = TransformRT{{}, {0.25f, 0.25f, 0.25f}};
    const Picture before = Draw("Actor Mesh (freeze pivot)");
    ASSERT_EQ(before.lines.size(), 6u);
    EXPECT_FLOAT_EQ(Extent(before).min[2], 1.0f);

    Enable("Actor Mesh (freeze pivot)");
    // Nodes and pivot turn a quarter about z and move together.
    const TransformRT motion{kQuarterTurnZ, {2, -1, 0.5f}};
    std::vector<Vec3> moved;
    for (const Vec3& p : kTetCorners) {
        moved.push_back(motion.TransformPoint(p));
    }
    SetList(_registry.get<CQueryNodePositions>(e).nodePositions, moved);
    auto& pivot = _registry.get<CRigidTransformEval>(e).value;
    pivot = motion * pivot;
    const Picture still = Collected();
    ASSERT_EQ(still.lines.size(), before.lines.size());
    for (size_t i = 0; i < before.lines.size(); ++i) {
        ExpectNear(still.lines[i].a, before.lines[i].a);
        ExpectNear(still.lines[i].b, before.lines[i].b);
    }
    // Moving one node alone bends the drawing.
    moved[1] = motion.TransformPoint({2, 0, 0});
    SetList(_registry.get<CQueryNodePositions>(e).nodePositions, moved);
    const float largestX = Extent(Collected()).max[0];
    EXPECT_NEAR(largestX, 2.0f, 1e-5f);
}

TEST_F(MeshSystemsTest, InteriorVisualMeshAndNormals) {
    const entt::entity e = SoftTet();
    const Picture interior = Draw("Actor Mesh Interior");
    ASSERT_EQ(interior.lines.size(), 6u);
    EXPECT_EQ(interior.lines[0].color, 0xff404040u);

    _registry.emplace<CVisualMesh>(e).mesh = TetSurface();
    AddRemoveOrRefComponentsForQuery(_registry, e, QueryType::VisualNodePositions, true, false);
    AddRemoveOrRefComponentsForQuery(_registry, e, QueryType::VisualNodeNormals, true, false);
    // A position list that does not match the visual mesh's nodes draws nothing.
    SetList(_registry.get<CQueryVisualNodePositions>(e).positions, {{0, 0, 0}, {1, 0, 0}});
    EXPECT_TRUE(Draw("Actor Visual Mesh").lines.empty());
    EXPECT_TRUE(Draw("Actor Visual Normals").lines.empty());
    SetList(_registry.get<CQueryVisualNodePositions>(e).positions, kTetCorners);
    const Picture visual = Draw("Actor Visual Mesh");
    ASSERT_EQ(visual.lines.size(), 6u);
    EXPECT_EQ(visual.lines[0].color, 0xffffffffu);

    const std::vector<Vec3> up(4, Vec3{0, 0, 1});
    SetList(_registry.get<CQueryVisualNodeNormals>(e).normals, up);
    SetList(_registry.get<CQuerySurfaceNodeNormals>(e).normals, up);
    _registry.emplace<CSdfCollider>(e);
    auto& sdf = ecs::AddOrIncRefComponent<CQuerySdfSurface>(_registry, e);
    SetList(sdf.points, {{0, 0, 0}, {1, 1, 1}});
    SetList(sdf.normals, {{1, 0, 0}, {0, 1, 0}});
    struct Case {
        const char* system;
        size_t count;
        float length;
    };
    for (const Case& c : {Case{"Actor Visual Normals", 4, 0.01f}, Case{"Actor Node Normals", 4, 0.01f},
                          Case{"Actor SDF Normals", 2, 0.005f}}) {
        const Picture normals = Draw(c.system);
        ASSERT_EQ(normals.lines.size(), c.count) << c.system;
        for (const Line& line : normals.lines) {
            EXPECT_NEAR(Length(line.a, line.b), c.length, 1e-7f) << c.system;
            EXPECT_EQ(line.color, 0xff0000ffu);
        }
    }
    // Lists of different lengths draw nothing.
    SetList(_registry.get<CQuerySurfaceNodeNormals>(e).normals, {{0, 0, 1}});
    SetList(sdf.normals, {{0, 0, 1}});
    EXPECT_TRUE(Draw("Actor Node Normals").lines.empty());
    EXPECT_TRUE(Draw("Actor SDF Normals").lines.empty());
}

// ---- rods

TEST_F(DebugDrawSystemsTest, RodsDrawTheirDeformedCentreLineAndElementFrames) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const std::vector<int> open = {0, 1, 1, 2, 2, 3};
    const std::vector<int> closed = {0, 1, 1, 2, 2, 3, 3, 0};
    const auto rod = [&](bool loop) {
        const entt::entity e = Actor(TransformRT{{}, {0, 0, 1}});
        _registry.emplace<TagRodActor>(e);
        const std::vector<int>& connectivity = loop ? closed : open;
        _registry.emplace<CPolylineMesh>(e, Span<const Vec3>(nodes.data(), nodes.size()),
                                         Span<const int>(connectivity.data(), connectivity.size()), loop);
        auto& pose = _registry.emplace<CRodPose<TimeStep::Current>>(e, 4, loop).value;
        for (Vec3& axis : pose.frameAxes) {
            axis = {0, 0, 1};
        }
        Finish(e);
        return e;
    };
    const entt::entity openRod = rod(false);
    Picture polyline = Draw("Rod Actor Polyline");
    ASSERT_EQ(polyline.lines.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
        ExpectNear(polyline.lines[j].a, Add(nodes[j], {0, 0, 1}));
        ExpectNear(polyline.lines[j].b, Add(nodes[j + 1], {0, 0, 1}));
        EXPECT_EQ(polyline.lines[j].color, 0xff00a5ffu);
    }
    // Displacements shift the nodes; the fourth value of each node is not a position.
    auto& displacements = _registry.get<CRodPose<TimeStep::Current>>(openRod).value.displacements;
    for (int i = 0; i < 4; ++i) {
        displacements[4 * i] = 1.0f;
        displacements[4 * i + 3] = 7.0f;
    }
    polyline = Draw("Rod Actor Polyline");
    ExpectNear(polyline.lines[2].b, {1, 1, 1});
    const Picture axes = Draw("Rod Element Frame Axes");
    ASSERT_EQ(axes.lines.size(), 3u) << "the last node of an open rod starts no element";
    for (size_t j = 0; j < 3; ++j) {
        ExpectNear(axes.lines[j].a, Add(nodes[j], {1, 0, 1}));
        EXPECT_NEAR(Length(axes.lines[j].a, axes.lines[j].b), 0.05f, 1e-6f);
        EXPECT_EQ(axes.lines[j].color, 0xff0000ffu);
    }

    _registry.emplace<TagExcludedFromDebugDraw>(openRod);
    rod(true);
    polyline = Draw("Rod Actor Polyline");
    ASSERT_EQ(polyline.lines.size(), 4u) << "the loop alone, closed from node 3 to node 0";
    ExpectNear(polyline.lines[3].a, {0, 1, 1});
    ExpectNear(polyline.lines[3].b, {0, 0, 1});
    EXPECT_EQ(Draw("Rod Element Frame Axes").lines.size(), 4u);
}

// ---- articulated actors

// Takes what the joint-term drawing emits.
class RecordingCollector final : public DebugDrawCollector {
public:
    void DrawLines(Span<const DebugLineVertex> vertices) override {
        for (size_t i = 0; i + 1 < vertices.size(); i += 2) {
            const DebugLineVertex& a = vertices[i];
            const DebugLineVertex& b = vertices[i + 1];
            EXPECT_EQ(a.color, b.color);
            picture.lines.push_back({{a.x, a.y, a.z}, {b.x, b.y, b.z}, a.color});
        }
    }
    void DrawSphere(const DebugSphere& sphere) override { picture.spheres.push_back(sphere); }
    void DrawAxes(const TransformRT&, float) override { ADD_FAILURE(); }
    void DrawAabb(const Aabb&, uint32_t) override { ADD_FAILURE(); }
    void DrawCube(const Vec3&, float, uint32_t) override { ADD_FAILURE(); }
    void DrawOrientedBox(const Obb&, uint32_t) override { ADD_FAILURE(); }
    void DrawIndexedLines(Span<const Vec3>, Span<const NdArray<int, 2>>, uint32_t, const TransformRT&) override {
        ADD_FAILURE();
    }
    void DrawColoredIndexedLines(Span<const Vec3>, Span<const NdArray<int, 2>>, Span<const uint32_t>) override {
        ADD_FAILURE();
    }

    Picture picture;
};

constexpr uint32_t kCyan = 0xFFFFFF00u;
constexpr uint32_t kYellow = 0xFF00FFFFu;
constexpr uint32_t kOrange = 0xFF00A5FFu;
constexpr uint32_t kPurple = 0xFF800080u;

class ArticulatedSystemsTest : public DebugDrawSystemsTest {
protected:
    void SetUp() override {
        DebugDrawSystemsTest::SetUp();
        Error error;
        _arm = testing::BuildArticulatedActor(_registry, testing::SlidingThreeLinkArm(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    // Sets one joint's coordinate and brings the links along.
    void SetJoint(int joint, float value) {
        auto& pose = _registry.get<CArticulatedReducedPose<TimeStep::Current>>(_arm.actor).value;
        pose.Data()[_registry.get<CArticulatedJointPoseInfo>(_arm.actor).value[size_t(joint)].offset] = value;
        articulated::RestoreArticulatedDerivedState(_registry, _arm.actor, TagArticulatedActor{},
                                                    _registry.get<CGroupMembers>(_arm.actor));
    }
    JointTermFrame Frame(int joint) {
        JointTermFrame frame;
        EXPECT_TRUE(ComputeFixedJointFrame(_registry, _arm.actor, joint, frame)) << joint;
        return frame;
    }

    testing::HandBuiltArticulatedActor _arm;
};

TEST_F(ArticulatedSystemsTest, JointFramesSitAtTheJointsOfTheLinks) {
    SetJoint(0, 0.5f);
    SetJoint(1, 0.25f);
    const float c = std::cos(0.5f);
    const float s = std::sin(0.5f);
    const JointTermFrame base = Frame(0);
    ExpectNear(base.origin, {0, 0, 1});
    ExpectNear(base.axis, {0, 0, 1});
    EXPECT_EQ(base.type, ArticulatedJointType::Revolute);
    EXPECT_FLOAT_EQ(base.value, 0.5f);
    // Joint 1's frame on link 1: at the tip of link 0, turned with it, and slid 0.25 along its
    // axis with link 1.
    const JointTermFrame slide = Frame(1);
    ExpectNear(slide.origin, {0.3f * c - 0.25f * s, 0.3f * s + 0.25f * c, 1});
    ExpectNear(slide.axis, {-s, c, 0});
    EXPECT_EQ(slide.type, ArticulatedJointType::Prismatic);
    EXPECT_FLOAT_EQ(slide.value, 0.25f);
    // Joint 2 at the tip of the slid link 1.
    ExpectNear(Frame(2).origin, {0.6f * c - 0.25f * s, 0.6f * s + 0.25f * c, 1});

    JointTermFrame untouched;
    EXPECT_FALSE(ComputeFixedJointFrame(_registry, _arm.actor, 3, untouched));
    EXPECT_FALSE(ComputeFixedJointFrame(_registry, _arm.actor, -1, untouched));
}

TEST_F(ArticulatedSystemsTest, GizmosShowTheTermsContribution) {
    struct Case {
        int joint;
        float value;
        float coefficient;
        float shaft;      // signed, along the axis
        size_t segments;  // shaft, head, circle
        float head;
    };
    const Case cases[] = {
        {0, 0.5f, 2.0f, 1.0f, 1 + 4 + 32, 0.02f},  // revolute: a circle of radius 2
        {1, 0.5f, -1.0f, -0.5f, 1 + 4, 0.02f},     // prismatic: against the axis, no circle
        {1, 0.04f, 1.0f, 0.04f, 1 + 4, 0.01f},     // a short arrow gets a quarter of its length
        {0, 0.0f, 1.5f, 0.0f, 1 + 32, 0.0f},       // no contribution: no head, the circle stays
    };
    for (const Case& c : cases) {
        SetJoint(c.joint, c.value);
        const JointTermFrame frame = Frame(c.joint);
        RecordingCollector collector;
        DrawLinearJointGizmo(collector, frame, kCyan, c.coefficient);
        const std::vector<Line>& lines = collector.picture.lines;
        ASSERT_EQ(lines.size(), c.segments) << c.joint << " " << c.coefficient;
        for (const Line& line : lines) {
            EXPECT_EQ(line.color, kCyan);
        }
        ExpectNear(lines[0].a, frame.origin);
        ExpectNear(lines[0].b, AddScaled(frame.origin, c.shaft, frame.axis));
        size_t next = 1;
        if (c.head > 0.0f) {
            for (size_t k = 1; k < 5; ++k) {
                ExpectNear(lines[k].b, lines[0].b);
                // Each head line ends at the tip, from a base head back along the shaft and
                // 0.35 head off it.
                EXPECT_NEAR(Length(lines[k].a, lines[k].b), c.head * std::sqrt(1.0f + 0.35f * 0.35f), 1e-6f);
            }
            next = 5;
        }
        if (frame.type == ArticulatedJointType::Revolute) {
            ASSERT_EQ(lines.size() - next, 32u);
            for (size_t k = next; k < lines.size(); ++k) {
                EXPECT_NEAR(Length(frame.origin, lines[k].a), std::fabs(c.coefficient), 1e-5f);
                const Vec3 radial = AddScaled(lines[k].a, -1.0f, frame.origin);
                EXPECT_NEAR(radial[0] * frame.axis[0] + radial[1] * frame.axis[1] + radial[2] * frame.axis[2], 0.0f,
                            1e-5f)
                    << "the circle is orthogonal to the axis";
            }
            ExpectNear(lines.back().b, lines[next].a);
        }
    }
}

TEST_F(ArticulatedSystemsTest, TendonRoutesAndTransmissionTermsJoinTheirPoints) {
    SetJoint(1, 0.1f);
    const auto& links = _registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(_arm.actor).value;
    // Waypoint, waypoint, linear joint, waypoint; a waypoint on a link the arm lacks is skipped.
    const TendonRouteElement route[] = {{false, 0, {0.1f, 0, 0}, 0.0f},
                                        {false, 1, {0, 0.05f, 0}, 0.0f},
                                        {false, 9, {0, 0, 0}, 0.0f},
                                        {true, 1, {}, 2.0f},
                                        {false, 2, {0, 0, 0}, 0.0f}};
    RecordingCollector tendon;
    DrawTendonRoute(_registry, _arm.actor, Span<const TendonRouteElement>(route, 5), tendon);
    const Picture& t = tendon.picture;
    ASSERT_EQ(t.spheres.size(), 4u);
    const uint32_t markerColors[] = {kOrange, kOrange, kYellow, kOrange};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(t.spheres[k].color, markerColors[k]);
        EXPECT_FLOAT_EQ(t.spheres[k].radius, 0.005f);
    }
    ExpectNear(t.spheres[0].position, links[0].TransformPoint({0.1f, 0, 0}));
    ExpectNear(t.spheres[2].position, Frame(1).origin);
    // Segments purple, cyan, then the joint's gizmo (shaft and head), then cyan.
    ASSERT_EQ(t.lines.size(), 3u + 5u);
    EXPECT_EQ(t.lines[0].color, kPurple);
    ExpectNear(t.lines[0].a, t.spheres[0].position);
    ExpectNear(t.lines[0].b, t.spheres[1].position);
    ExpectNear(t.lines[1].b, t.spheres[2].position);
    EXPECT_NEAR(Length(t.lines[2].a, t.lines[2].b), 0.2f, 1e-6f) << "the gizmo's shaft, 2 x 0.1";
    ExpectNear(t.lines.back().a, t.spheres[2].position);
    ExpectNear(t.lines.back().b, t.spheres[3].position);
    for (size_t k = 1; k < t.lines.size(); ++k) {
        EXPECT_EQ(t.lines[k].color, kCyan);
    }

    // Three terms: three markers, two connecting segments and three gizmos, each gizmo after the
    // segment that reaches its joint.
    SetJoint(0, 0.5f);
    SetJoint(2, -0.5f);
    const TransmissionTerm terms[] = {{0, 1.0f}, {1, 2.0f}, {2, 0.5f}};
    RecordingCollector transmission;
    DrawTransmissionTerms(_registry, _arm.actor, Span<const TransmissionTerm>(terms, 3), transmission);
    const Picture& p = transmission.picture;
    ASSERT_EQ(p.spheres.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(p.spheres[k].color, kYellow);
        ExpectNear(p.spheres[k].position, Frame(terms[k].joint).origin);
    }
    // Revolute, prismatic, revolute gizmos: 37, 5 and 37 segments, with the two joins between.
    ASSERT_EQ(p.lines.size(), 37u + 1u + 5u + 1u + 37u);
    ExpectNear(p.lines[37].a, p.spheres[0].position);
    ExpectNear(p.lines[37].b, p.spheres[1].position);
    ExpectNear(p.lines[43].a, p.spheres[1].position);
    ExpectNear(p.lines[43].b, p.spheres[2].position);

    // A term on a joint the arm lacks draws nothing of its own and does not trap.
    const TransmissionTerm bad[] = {{0, 1.0f}, {7, 1.0f}};
    RecordingCollector partial;
    DrawTransmissionTerms(_registry, _arm.actor, Span<const TransmissionTerm>(bad, 2), partial);
    EXPECT_EQ(partial.picture.spheres.size(), 1u);
    EXPECT_EQ(partial.picture.lines.size(), 37u);
}

// A spherical joint neither slides nor turns about one axis: a term on it has no frame and draws
// nothing of its own, and the route or term list goes on from the point before it.
TEST_F(ArticulatedSystemsTest, ATermOnASphericalJointIsLeftOutOfItsRoute) {
    ArticulatedActorParams params = testing::SlidingThreeLinkArm();
    params.joints[1].type = ArticulatedJointType::Spherical;
    Error error;
    const testing::HandBuiltArticulatedActor arm = testing::BuildArticulatedActor(_registry, params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    JointTermFrame first;
    JointTermFrame last;
    JointTermFrame ball;
    ASSERT_TRUE(ComputeFixedJointFrame(_registry, arm.actor, 0, first));
    ASSERT_TRUE(ComputeFixedJointFrame(_registry, arm.actor, 2, last));
    EXPECT_FALSE(ComputeFixedJointFrame(_registry, arm.actor, 1, ball));

    const TransmissionTerm terms[] = {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}};
    RecordingCollector transmission;
    DrawTransmissionTerms(_registry, arm.actor, Span<const TransmissionTerm>(terms, 3), transmission);
    const Picture& p = transmission.picture;
    ASSERT_EQ(p.spheres.size(), 2u);
    ExpectNear(p.spheres[0].position, first.origin);
    ExpectNear(p.spheres[1].position, last.origin);
    // At rest each revolute gizmo is its zero shaft and its circle; the join skips the ball.
    ASSERT_EQ(p.lines.size(), 33u + 1u + 33u);
    ExpectNear(p.lines[33].a, first.origin);
    ExpectNear(p.lines[33].b, last.origin);

    const auto& links = _registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(arm.actor).value;
    const TendonRouteElement route[] = {
        {false, 0, {0.1f, 0, 0}, 0.0f}, {true, 1, {}, 2.0f}, {false, 2, {0.1f, 0, 0}, 0.0f}};
    RecordingCollector tendon;
    DrawTendonRoute(_registry, arm.actor, Span<const TendonRouteElement>(route, 3), tendon);
    const Picture& t = tendon.picture;
    ASSERT_EQ(t.spheres.size(), 2u);
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0].color, kPurple) << "from waypoint to waypoint";
    ExpectNear(t.lines[0].a, links[0].TransformPoint({0.1f, 0, 0}));
    ExpectNear(t.lines[0].b, links[2].TransformPoint({0.1f, 0, 0}));
}

// The two systems draw the actor's own tendons and linear transmissions, each kind by its own.
TEST_F(ArticulatedSystemsTest, TendonAndTransmissionSystemsDrawTheActorsTransmissions) {
    SetJoint(0, 0.5f);
    SetJoint(2, -0.5f);
    const auto& tables = _registry.get<CArticulatedBodyShape>(_arm.actor).shape->GetTables();
    const auto& poseInfos = _registry.get<CArticulatedJointPoseInfo>(_arm.actor).value;
    const Span<const ArticulatedPoseInfo> poses(poseInfos.data(), poseInfos.size());
    const Span<const ArticulatedDofInfo> dofs(tables.jointDofInfos.data(), 3);
    const RoutingElement route[] = {{RoutingElementType::Waypoint, 0, {0.1f, 0.0f, 0.0f}, 0.0f},
                                    {RoutingElementType::Waypoint, 2, {0.2f, 0.05f, 0.0f}, 0.0f}};
    const std::vector<NdArray<float, 3>> centres(3, NdArray<float, 3>{0.15f, 0.0f, 0.0f});
    const auto& parents = _registry.get<CArticulatedParents>(_arm.actor).value;
    const auto& rest = _registry.get<CArticulatedRestTransforms>(_arm.actor).value;
    auto& list = _registry.get<CTransmissions>(_arm.actor).value;
    const int joints[] = {0, 2};
    const float coefficients[] = {1.0f, 0.5f};
    list.push_back(std::make_unique<LinearTransmission>(joints, coefficients, dofs, poses, nullptr));
    list.push_back(std::make_unique<SpatialTendon>(
        route, Span<const ArticulatedJointType>(tables.jointTypes.data(), 3),
        Span<const NdArray<float, 3>>(tables.jointAxes.data(), 3), dofs, poses,
        Span<const int>(parents.data(), parents.size()), Span<const ArticulatedRestTransform>(rest.data(), rest.size()),
        Span<const NdArray<float, 3>>(centres.data(), centres.size()), nullptr));
    Finish(_arm.actor);

    const auto& links = _registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(_arm.actor).value;
    const Picture tendon = Draw("Spatial Tendon");
    ASSERT_EQ(tendon.spheres.size(), 2u);
    ASSERT_EQ(tendon.lines.size(), 1u);
    EXPECT_EQ(tendon.lines[0].color, kPurple);
    // The link transforms are the centre-of-mass frames: the stored points are about the centre.
    ExpectNear(tendon.lines[0].a, links[0].TransformPoint({0.1f - 0.15f, 0.0f, 0.0f}));
    ExpectNear(tendon.lines[0].b, links[2].TransformPoint({0.2f - 0.15f, 0.05f, 0.0f}));

    const Picture terms = Draw("Linear Transmission Terms");
    ASSERT_EQ(terms.spheres.size(), 2u);
    ExpectNear(terms.spheres[0].position, Frame(0).origin);
    ExpectNear(terms.spheres[1].position, Frame(2).origin);
    EXPECT_EQ(terms.lines.size(), 37u + 1u + 37u) << "two revolute gizmos and their join";
}

TEST_F(ArticulatedSystemsTest, TargetPoseDrawsTheLinksAtTheControllersTarget) {
    const entt::entity tip = _arm.links[2];
    _registry.emplace<CSurfaceMesh>(tip).mesh = TetSurface();
    auto& target = _registry.emplace<CControllerTarget<TimeStep::Current>>(_arm.actor);
    Finish(_arm.actor);
    // No target transforms yet: nothing, and nothing logged.
    EXPECT_TRUE(Draw("Articulated Target Pose").lines.empty());
    EXPECT_TRUE(Messages().empty());

    // Link 2's centre of mass 0.15 along its x; its target turns a quarter about z.
    const TransformRT tipCom{kQuarterTurnZ, {1, 2, 3}};
    target._linkTransformsCom.push_back(TransformRT{});
    target._linkTransformsCom.push_back(TransformRT{});
    target._linkTransformsCom.push_back(tipCom);
    Error error;
    TransformRT links[3];
    articulated::compound::GetTargetLinkTransforms(_registry, _arm.actor, Span<TransformRT>(links, 3), error);
    ASSERT_TRUE(error.IsOK());
    ExpectNear(links[2].translation, {1, 1.85f, 3});
    articulated::compound::GetTargetLinkTransforms(_registry, _arm.actor, Span<TransformRT>(links, 2), error);
    EXPECT_EQ(std::string(error.GetMessage()), "Invalid number of transforms");

    const Picture picture = Draw("Articulated Target Pose");
    ASSERT_EQ(picture.lines.size(), 6u) << "only the link with a surface mesh";
    const Aabb extent = Extent(picture);
    ExpectNear({extent.min[0], extent.min[1], extent.min[2]}, {0, 1.85f, 3});
    ExpectNear({extent.max[0], extent.max[1], extent.max[2]}, {1, 2.85f, 4});
    EXPECT_EQ(picture.lines[0].color, 0xA040FF40u);

    // More members than links: the extra member has no target and is not drawn.
    const entt::entity extra = _registry.create();
    _registry.emplace<CSurfaceMesh>(extra).mesh = TetSurface();
    _registry.get<CGroupMembers>(_arm.actor).actors.push_back(extra);
    EXPECT_EQ(Draw("Articulated Target Pose").lines.size(), 6u);

    _registry.emplace<TagExcludedFromDebugDraw>(_arm.actor);
    EXPECT_TRUE(Draw("Articulated Target Pose").lines.empty());
}

} // namespace
} // namespace tarvo
