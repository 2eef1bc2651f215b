// Debug drawing of live scenes: a box landed on the ground as the frame, box, inertia, collider and
// contact-normal systems draw it, and an asynchronous scene drawn from its post-step callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "debug/tarvo_debug_draw.h"
#include "debug/tarvo_debug_draw_systems.h"
#include "actor/tarvo_discretization.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/context_fixtures.h"
#include "testing/tracking_allocator.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

// Half the cube's edge, so the cube measures 0.1 m and its centre rests at z = 0.05.
constexpr float kHalf = 0.05f;
// Both a frame axis and the contact normals use this colour, so the landing test also sorts red
// segments by length and starting point.
constexpr uint32_t kRed = 0xff0000ffu;
constexpr uint32_t kAabbWorld = 0xff80ff80u;
constexpr uint32_t kCollider = 0x40808000u;
constexpr uint32_t kInertia = 0xff00a5ffu;

// These strings must match the registered names exactly, since SetSystems looks each one up and
// fails on a negative index.
const char* const kLandingSystems[] = {"Actor AABB World (tight fit)", "Actor Root Transform",
                                       "Actor Rigid Body Inertia", "Actor Collider", "Actor Active Contact Normals"};

struct Segment {
    Vec3 a;
    Vec3 b;
};

// Two consecutive positions form one segment, and colours are stored per vertex, so index i serves
// both arrays. Writing the bound as i + 1 < size keeps an empty list from wrapping the unsigned
// arithmetic.
std::vector<Segment> SegmentsOf(const DebugDrawPrimitives& p, uint32_t color) {
    std::vector<Segment> out;
    for (size_t i = 0; i + 1 < p.linePositions.size(); i += 2) {
        if (p.lineColors[i] == color) {
            out.push_back({p.linePositions[i], p.linePositions[i + 1]});
        }
    }
    return out;
}

float Distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
}

void ExpectNear(const Vec3& got, const Vec3& want, float tolerance) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
    }
}

// A 0.1 m cube of 1 kg with a box collider, released 5 cm above the ground and turned a little
// about z.
Actor* DropBox(Context* context, Scene* scene, float x) {
    Error error;
    RigidActorParams cube;
    cube.name = "box";
    // The second triple is the box's size, not its upper corner: from -0.05 a size of 0.1 reaches
    // +0.05.
    cube.shape = testing::BoxSurfaceShape(context, {-kHalf, -kHalf, -kHalf}, {2 * kHalf, 2 * kHalf, 2 * kHalf}, error);
    cube.mass = 1.0f;
    cube.colliderType = ColliderType::Box;
    cube.contact.coulombFrictionCoefficient = 1.0f;
    // A quaternion holds the half angle, here in x, y, z, w order, so 0.25 gives a turn of 0.5 rad
    // about z. The turn makes the world box differ from the collider's box, which lets the landing
    // test tell them apart.
    cube.worldFromLocal.rotation = {0.0f, 0.0f, std::sin(0.25f), std::cos(0.25f)};
    // The centre starts at z = 0.1, which puts the lower face at 0.05.
    cube.worldFromLocal.translation = {x, 0.0f, kHalf + 0.05f};
    Actor* actor = scene->CreateRigidActor(cube, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return actor;
}

// A static sphere of 16832 nodes with a mesh collider, far from the boxes: drawing its collider
// transforms its nodes in parallel chunks of at least 8192.
Actor* AddMeshSphere(Context* context, Scene* scene) {
    constexpr int kStacks = 100;
    constexpr int kSlices = 170;
    constexpr float kRadius = 0.5f;
    constexpr float kPi = 3.14159265f;
    // Node 0 is the north pole; the rings follow from north to south and the south pole comes
    // last. The ring lambda depends on this order.
    std::vector<float> coordinates = {0.0f, 0.0f, kRadius};
    // The poles are left out, so k runs from 1 to 99: 99 rings of 170 nodes and 2 poles make 16832
    // nodes.
    for (int k = 1; k < kStacks; ++k) {
        const float polar = kPi * float(k) / kStacks;
        for (int s = 0; s < kSlices; ++s) {
            const float azimuth = 2.0f * kPi * float(s) / kSlices;
            coordinates.insert(coordinates.end(),
                               {kRadius * std::sin(polar) * std::cos(azimuth),
                                kRadius * std::sin(polar) * std::sin(azimuth), kRadius * std::cos(polar)});
        }
    }
    coordinates.insert(coordinates.end(), {0.0f, 0.0f, -kRadius});
    const int south = int(coordinates.size() / 3) - 1;
    // Maps ring k and slice s to a node index, for example ring(1, 0) = 1 and ring(99, 169) =
    // 16830. The modulo joins the last slice to the first, so the seam shares its nodes and the
    // surface is closed.
    const auto ring = [](int k, int s) { return 1 + (k - 1) * kSlices + (s % kSlices); };
    std::vector<int> triangles;
    for (int s = 0; s < kSlices; ++s) {
        // The corners run counterclockwise seen from outside, and the bands and the south cap
        // below keep the same winding, so the normals point outward.
        triangles.insert(triangles.end(), {0, ring(1, s), ring(1, s + 1)});
        // There are 98 bands between the 99 rings, each with two triangles per slice. With the
        // caps this gives 170 * 198 = 33660 triangles and, on a closed surface, 50490 edges.
        for (int k = 1; k + 1 < kStacks; ++k) {
            triangles.insert(triangles.end(), {ring(k, s), ring(k + 1, s), ring(k + 1, s + 1)});
            triangles.insert(triangles.end(), {ring(k, s), ring(k + 1, s + 1), ring(k, s + 1)});
        }
        // The slice order is swapped against the north cap, because this cap is seen from below.
        triangles.insert(triangles.end(), {south, ring(kStacks - 1, s + 1), ring(kStacks - 1, s)});
    }
    Error error;
    RigidActorParams params;
    params.isStatic = true;
    params.colliderType = ColliderType::Mesh;
    params.shape = context->CreateTriMeshShape(coordinates, triangles, error);
    // With a radius of 0.5 the sphere's lowest point is at z = 0.5, clear of the ground, and at x
    // = 5 it is out of the boxes' reach.
    params.worldFromLocal.translation = {5.0f, 0.0f, 1.0f};
    Actor* actor = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return actor;
}

void SetSystems(DebugDraw& debugDraw, bool enabled) {
    for (const char* name : kLandingSystems) {
        const int index = debugDraw.FindSystem(name);
        // A failed ASSERT returns from this helper alone, before a negative index is used; the
        // calling test goes on.
        ASSERT_GE(index, 0) << name;
        debugDraw.SetSystemEnabled(index, enabled);
    }
}

TEST(DebugDrawScene, ALandedBoxIsDrawnWhereTheSceneHasIt) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = testing::SceneOnGround(context.get(), "draw");
    Actor* box = DropBox(context.get(), scene, 0.0f);
    ASSERT_NE(box, nullptr);
    const ActorHandle handle = box->GetHandle();
    // The public scene does not show which components exist, so the test reaches into the
    // implementation's registry.
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const auto entity = static_cast<entt::entity>(handle.GetEntityValue());

    DebugDraw& debugDraw = *scene->GetDebugDraw();
    // The systems are switched on while drawing as a whole is still off. The two checks that
    // follow show that the contact points need both switches.
    SetSystems(debugDraw, true);
    EXPECT_FALSE(registry.all_of<CQueryContactPoints>(entity)) << "nothing is kept while drawing is off";
    debugDraw.SetEnabled(true);
    EXPECT_TRUE(registry.all_of<CQueryContactPoints>(entity)) << "the contact normals keep the contact points";
    // This is 0.4 s of simulated time. At 9.81 m/s² a fall of 5 cm takes about 0.1 s, which leaves
    // the rest for settling.
    for (int i = 0; i < 200; ++i) {
        scene->Step(0.002);
    }

    const DebugDrawPrimitives p = debugDraw.Collect();
    Error error;
    // The actor's box and transforms are read with no step after Collect, so the picture and these
    // values describe the same state.
    const Aabb world = box->GetAabbWorld(error);
    const TransformRT root = box->GetRootTransform();
    const TransformRT com = box->GetCenterOfMassTransform(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_LT(root.translation[2], kHalf + 2e-3f) << "the box has landed";

    // The tight box is the actor's world box.
    const std::vector<Segment> tight = SegmentsOf(p, kAabbWorld);
    // Twelve segments are the edges of one box, so the ground must add none in this colour.
    ASSERT_EQ(tight.size(), 12u);
    // The bounds start inverted, so the first vertex replaces both of them.
    Vec3 lo{INFINITY, INFINITY, INFINITY};
    Vec3 hi{-INFINITY, -INFINITY, -INFINITY};
    for (const Segment& s : tight) {
        for (const Vec3& v : {s.a, s.b}) {
            for (int i = 0; i < 3; ++i) {
                lo[i] = std::min(lo[i], v[i]);
                hi[i] = std::max(hi[i], v[i]);
            }
        }
    }
    ExpectNear(lo, {world.min[0], world.min[1], world.min[2]}, 1e-6f);
    ExpectNear(hi, {world.max[0], world.max[1], world.max[2]}, 1e-6f);

    // The collider's edges lie on the box that tight box encloses.
    const std::vector<Segment> collider = SegmentsOf(p, kCollider);
    ASSERT_EQ(collider.size(), 12u);
    for (const Segment& s : collider) {
        // Edges of 0.1 show that this is the turned cube and not its world box: after a turn of
        // 0.5 rad that box is 0.1 * (cos 0.5 + sin 0.5), about 0.136, wide.
        EXPECT_NEAR(Distance(s.a, s.b), 2 * kHalf, 1e-5f);
        for (int i = 0; i < 3; ++i) {
            EXPECT_GE(s.a[i], world.min[i] - 1e-5f);
            EXPECT_LE(s.a[i], world.max[i] + 1e-5f);
        }
    }

    // The frame's axes start at the root transform (the ground's at the origin).
    const std::vector<Segment> red = SegmentsOf(p, kRed);
    int boxAxes = 0;
    int normals = 0;
    for (const Segment& s : red) {
        // Length alone is not enough here, since the ground's axis is also 0.05 long. It starts at
        // the origin, about 0.05 below the box's root, so it falls through both branches.
        if (std::fabs(Distance(s.a, s.b) - 0.05f) < 1e-5f && Distance(s.a, root.translation) < 1e-5f) {
            ++boxAxes;
            ExpectNear(s.b, root.TransformPoint({0.05f, 0.0f, 0.0f}), 1e-5f);
        } else if (Distance(s.a, s.b) < 0.01f) {
            // A contact normal: up from a point on the ground under the box.
            ++normals;
            // The height gained divided by the length is the cosine of the angle to z, so a value
            // near 1 means straight up whatever length is drawn.
            EXPECT_NEAR((s.b[2] - s.a[2]) / Distance(s.a, s.b), 1.0f, 1e-3f);
            EXPECT_NEAR(s.a[2], 0.0f, 2e-3f);
            // However the box is turned about z, its corners stay within half the face diagonal,
            // about 0.071, of the centre line.
            EXPECT_LE(std::fabs(s.a[0]), std::sqrt(2.0f) * kHalf);
            EXPECT_LE(std::fabs(s.a[1]), std::sqrt(2.0f) * kHalf);
        }
    }
    EXPECT_EQ(boxAxes, 1);
    // Three contact points are the fewest that can hold up a face; an edge or a corner would give
    // fewer.
    EXPECT_GE(normals, 3) << "a box resting on its face";

    // The principal axes of a cube start at its centre of mass, all of length 0.1.
    const std::vector<Segment> inertia = SegmentsOf(p, kInertia);
    ASSERT_EQ(inertia.size(), 3u);
    for (const Segment& s : inertia) {
        ExpectNear(s.a, com.translation, 1e-5f);
        EXPECT_NEAR(Distance(s.a, s.b), 0.1f, 1e-4f);
    }
    ASSERT_GE(p.sphereRadii.size(), 1u);
    bool comSphere = false;
    // Other systems may add spheres too, so one of the right colour at the centre of mass is
    // enough.
    for (size_t i = 0; i < p.spherePositions.size(); ++i) {
        comSphere =
            comSphere || (p.sphereColors[i] == kInertia && Distance(p.spherePositions[i], com.translation) < 1e-5f);
    }
    EXPECT_TRUE(comSphere);

    // Switching the normals off drops the contact points; switching drawing off returns nothing.
    debugDraw.SetSystemEnabled(debugDraw.FindSystem("Actor Active Contact Normals"), false);
    // The component is gone right after the call, with no step in between.
    EXPECT_FALSE(registry.all_of<CQueryContactPoints>(entity));
    debugDraw.SetSystemEnabled(debugDraw.FindSystem("Actor Active Contact Normals"), true);
    EXPECT_TRUE(registry.all_of<CQueryContactPoints>(entity));
    debugDraw.SetEnabled(false);
    // The normals system is still enabled here, so it is the main switch that drops the points.
    EXPECT_FALSE(registry.all_of<CQueryContactPoints>(entity));
    const DebugDrawPrimitives off = debugDraw.Collect();
    EXPECT_TRUE(off.linePositions.empty() && off.lineColors.empty() && off.spherePositions.empty() &&
                off.sphereRadii.empty() && off.sphereColors.empty());
}

// Turns one system on or off by name.
void SetSystem(DebugDraw& debugDraw, const char* name, bool enabled) {
    const int index = debugDraw.FindSystem(name);
    // Stops a misspelt name here, before a negative index could reach SetSystemEnabled.
    ASSERT_GE(index, 0) << name;
    debugDraw.SetSystemEnabled(index, enabled);
}

// The segments of what one system alone draws now, whatever their colour.
std::vector<Segment> DrawnBy(DebugDraw& debugDraw, const char* name, uint32_t* color = nullptr) {
    // Other systems that are already enabled would be drawn too, so callers keep them off. The
    // named system is left off afterwards, even if it was on before the call.
    SetSystem(debugDraw, name, true);
    const DebugDrawPrimitives p = debugDraw.Collect();
    SetSystem(debugDraw, name, false);
    std::vector<Segment> out;
    for (size_t i = 0; i + 1 < p.linePositions.size(); i += 2) {
        // The points are copied out because Collect hands back views of storage that the next
        // Collect reuses.
        out.push_back({p.linePositions[i], p.linePositions[i + 1]});
        // The last segment's colour is the one that remains. If nothing is drawn, the caller's
        // variable keeps its old value.
        if (color != nullptr) {
            *color = p.lineColors[i];
        }
    }
    return out;
}

// A 1 kg body of the given shape with a signed-distance collider, turned a little about z and
// held half a metre above the ground; its placement comes back through `place` when asked.
Actor* TurnedSdfBody(Scene* scene, ShapeHandle shape, TransformRT* place = nullptr) {
    Error error;
    RigidActorParams params;
    params.mass = 1.0f;
    params.colliderType = ColliderType::Sdf;
    params.shape = shape;
    // Again a turn of 0.5 rad about z, given by its half angle.
    params.worldFromLocal.rotation = {0.0f, 0.0f, std::sin(0.25f), std::cos(0.25f)};
    // Half a metre up, the body stays out of contact during the few steps these tests take.
    params.worldFromLocal.translation = {1.0f, 0.0f, 0.5f};
    if (place != nullptr) {
        *place = params.worldFromLocal;
    }
    Actor* actor = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return actor;
}

TEST(DebugDrawScene, ARigidCubesSurfaceNormalsAndSamplesAreDrawnFromItsQueries) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = testing::SceneOnGround(context.get(), "mesh");
    Error error;
    TransformRT place;
    Actor* cube = TurnedSdfBody(
        scene, testing::BoxSurfaceShape(context.get(), {-kHalf, -kHalf, -kHalf}, {2 * kHalf, 2 * kHalf, 2 * kHalf}, error),
        &place);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(cube, nullptr);
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const auto entity = static_cast<entt::entity>(cube->GetHandle().GetEntityValue());
    DebugDraw& debugDraw = *scene->GetDebugDraw();
    debugDraw.SetEnabled(true);

    // The twelve triangles' 18 distinct edges, between the world corners.
    std::vector<Vec3> corners;
    for (int k = 0; k < 8; ++k) {
        // The bits of k choose the signs of x, y and z: k = 5, binary 101, is the corner (+, -,
        // +). No step has run yet, so the placement given at creation is still where the cube is.
        corners.push_back(place.TransformPoint({k & 1 ? kHalf : -kHalf, k & 2 ? kHalf : -kHalf, k & 4 ? kHalf : -kHalf}));
    }
    // Turns a drawn point into a corner number. A point that matches no corner is reported as a
    // failure and gives -1, so the test can go on.
    const auto cornerOf = [&](const Vec3& p) {
        for (size_t k = 0; k < corners.size(); ++k) {
            if (Distance(p, corners[k]) < 1e-6f) {
                return int(k);
            }
        }
        ADD_FAILURE() << "not a corner: " << p[0] << " " << p[1] << " " << p[2];
        return -1;
    };
    uint32_t color = 0;
    std::vector<Segment> edges = DrawnBy(debugDraw, "Actor Mesh", &color);
    // Twelve triangles have 36 sides, each shared by two, which leaves 18: the box's 12 edges and
    // one diagonal on each of its 6 faces.
    ASSERT_EQ(edges.size(), 18u);
    EXPECT_EQ(color, 0xffffffffu);
    std::vector<std::pair<int, int>> distinct;
    for (const Segment& s : edges) {
        const int a = cornerOf(s.a);
        const int b = cornerOf(s.b);
        // Putting the smaller corner first makes an edge drawn from a to b equal to one drawn from
        // b to a.
        distinct.emplace_back(std::min(a, b), std::max(a, b));
    }
    // std::unique only finds equal neighbours, so the pairs have to be sorted first. It returns
    // the end unchanged when no edge was drawn twice.
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());

    // Without this component the mesh was drawn white above; with it, the colour comes from its
    // value.
    registry.emplace_or_replace<CMeshColor>(entity).value = kRed;
    edges = DrawnBy(debugDraw, "Actor Mesh", &color);
    EXPECT_EQ(edges.size(), 18u);
    EXPECT_EQ(color, kRed);

    // Taken out of the debug drawing: not its surface, still its normals, 0.01 long from the
    // corners.
    debugDraw.SetActorDebugDrawEnabled(cube->GetHandle(), false, error);
    ASSERT_TRUE(error.IsOK());
    EXPECT_TRUE(DrawnBy(debugDraw, "Actor Mesh").empty());
    const std::vector<Segment> normals = DrawnBy(debugDraw, "Actor Node Normals", &color);
    // The faces share their nodes, so there is one normal per corner rather than one per triangle
    // corner.
    ASSERT_EQ(normals.size(), 8u);
    EXPECT_EQ(color, kRed);
    for (const Segment& s : normals) {
        // Called only for the failure it reports when the normal does not start at a corner.
        cornerOf(s.a);
        EXPECT_NEAR(Distance(s.a, s.b), 0.01f, 1e-6f);
    }
    debugDraw.SetActorDebugDrawEnabled(cube->GetHandle(), true, error);
    EXPECT_EQ(DrawnBy(debugDraw, "Actor Mesh").size(), 18u);

    // The collider's surface, sampled once its grid exists and a step has filled the query. The
    // contact samples put the cube in the view of the quadrature points, which keep their outputs
    // on it while they draw (a rigid body fills none).
    SetSystem(debugDraw, "Actor SDF Normals", true);
    SetSystem(debugDraw, "Actor Quadrature Points", true);
    EXPECT_TRUE(registry.all_of<CQuerySdfSurface>(entity));
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's argument.
    EXPECT_TRUE((registry.all_of<CQueryQuadraturePointsPosition, CQueryElementsDeformationGradient>(entity)));
    // Stops as soon as the query holds points and gives up after 20 steps. That is 0.04 s, in
    // which the cube falls less than 1 cm.
    for (int i = 0; i < 20 && (registry.get<CQuerySdfSurface>(entity).points.empty()); ++i) {
        scene->Step(0.002);
    }
    // Switched off before the next picture, which must hold the signed-distance normals alone.
    // DrawnBy then also switches those off, which the checks on released components rely on.
    SetSystem(debugDraw, "Actor Quadrature Points", false);
    const std::vector<Segment> sdf = DrawnBy(debugDraw, "Actor SDF Normals", &color);
    ASSERT_FALSE(sdf.empty());
    EXPECT_EQ(color, kRed);
    for (const Segment& s : sdf) {
        EXPECT_NEAR(Distance(s.a, s.b), 0.005f, 1e-5f);
    }
    EXPECT_TRUE(DrawnBy(debugDraw, "Actor Quadrature Points").empty());
    EXPECT_FALSE(registry.all_of<CQuerySdfSurface>(entity)) << "given back when the systems stop";
    // Using any_of makes this fail if even one of the two components is left behind.
    EXPECT_FALSE((registry.any_of<CQueryQuadraturePointsPosition, CQueryElementsDeformationGradient>(entity)));
}

// A rigid body whose model carries a visual mesh: the body's own visual mesh is drawn, with its
// normals, wherever the body's root transform has taken it.
TEST(DebugDrawScene, ARigidBodysVisualMeshAndNormalsFollowItsRootTransform) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = testing::SceneOnGround(context.get(), "visual");
    // The 0.1 m cube simulates; a 0.2 m box about the same centre is what a viewer shows.
    constexpr float kVisualHalf = 0.1f;
    ModelData model;
    // The two meshes differ in size, so a drawn edge shows by its length which of them it came
    // from.
    model.mesh = testing::BoxSurfaceMeshData({-kHalf, -kHalf, -kHalf}, {2 * kHalf, 2 * kHalf, 2 * kHalf});
    model.visualMesh = testing::BoxSurfaceMeshData({-kVisualHalf, -kVisualHalf, -kVisualHalf},
                                                   {2 * kVisualHalf, 2 * kVisualHalf, 2 * kVisualHalf});
    Error error;
    Actor* cube = TurnedSdfBody(scene, context->CreateModelShape(model, error));
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(cube, nullptr);
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const auto entity = static_cast<entt::entity>(cube->GetHandle().GetEntityValue());
    // The visual systems are checked against this component, so a body created without it should
    // fail here rather than as an empty picture.
    ASSERT_TRUE(registry.all_of<CVisualMesh>(entity));
    DebugDraw& debugDraw = *scene->GetDebugDraw();
    debugDraw.SetEnabled(true);

    // Falling for a few steps turns nothing (no contact yet) but moves the body down.
    for (const int steps : {0, 10}) {
        // The first pass draws the body where it was created, the second after 0.02 s of falling,
        // about 2 mm lower.
        for (int i = 0; i < steps; ++i) {
            scene->Step(0.002);
        }
        // Read again in each pass, after the steps. The corner tolerance of 1e-5 is far below the
        // 2 mm fall, so a picture left at the old place would fail.
        const TransformRT root = cube->GetRootTransform();
        std::vector<Vec3> corners;
        for (int k = 0; k < 8; ++k) {
            corners.push_back(root.TransformPoint({k & 1 ? kVisualHalf : -kVisualHalf, k & 2 ? kVisualHalf : -kVisualHalf,
                                                   k & 4 ? kVisualHalf : -kVisualHalf}));
        }
        const auto isCorner = [&corners](const Vec3& p) {
            return std::any_of(corners.begin(), corners.end(), [&p](const Vec3& c) { return Distance(p, c) < 1e-5f; });
        };
        uint32_t color = 0;
        const std::vector<Segment> edges = DrawnBy(debugDraw, "Actor Visual Mesh", &color);
        ASSERT_EQ(edges.size(), 18u) << steps;
        EXPECT_EQ(color, 0xffffffffu);
        for (const Segment& s : edges) {
            EXPECT_TRUE(isCorner(s.a) && isCorner(s.b)) << steps;
            // The shortest visual edge is 0.2 and passes the limit of 0.19, while the longest line
            // on the cube's faces, a diagonal, is only about 0.141.
            EXPECT_GT(Distance(s.a, s.b), 1.9f * kVisualHalf) << "the visual box's, not the cube's";
        }
        // Each corner's normal points out of the box, away from its centre.
        const std::vector<Segment> normals = DrawnBy(debugDraw, "Actor Visual Normals", &color);
        ASSERT_EQ(normals.size(), 8u);
        EXPECT_EQ(color, kRed);
        for (const Segment& s : normals) {
            EXPECT_TRUE(isCorner(s.a)) << steps;
            EXPECT_NEAR(Distance(s.a, s.b), 0.01f, 1e-6f);
            // A normal that pointed inward would end nearer to the centre than it starts.
            EXPECT_GT(Distance(s.b, root.translation), Distance(s.a, root.translation));
        }
    }
    EXPECT_LT(cube->GetRootTransform().translation[2], 0.5f - 1e-4f) << "the body fell between the drawings";
    EXPECT_FALSE((registry.any_of<CQueryVisualNodePositions, CQueryVisualNodeNormals>(entity)))
        << "given back when the systems stop";
}

TEST(DebugDrawScene, ASecondCollectOfAnUnchangedSceneAllocatesNothing) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = testing::SceneOnGround(context.get(), "draw");
    DropBox(context.get(), scene, 0.0f);
    // At 0.5 m from the first box, the two 0.1 m cubes cannot touch.
    DropBox(context.get(), scene, 0.5f);
    AddMeshSphere(context.get(), scene);
    // Every system of the catalogue, through a debug draw over a counting allocator.
    testing::TrackingAllocator tracker;
    // This debug draw is separate from the scene's own but reads the same registry. The tracker is
    // declared first so that it outlives the buffers taken from it.
    std::unique_ptr<DebugDrawInternal> counted =
        DebugDrawInternal::Create(static_cast<SceneImpl*>(scene)->GetRegistry(), &tracker);
    RegisterDebugDrawSystems(*counted);
    for (int i = 0; i < counted->GetNumSystems(); ++i) {
        counted->SetSystemEnabled(i, true);
    }
    counted->SetEnabled(true);
    // 0.2 s is about twice the boxes' fall time, so contacts exist when the picture is collected.
    for (int i = 0; i < 100; ++i) {
        scene->Step(0.002);
    }

    // Collected where a viewer does, after a step, with the context's workers at hand.
    DebugDrawPrimitives first;
    DebugDrawPrimitives second;
    int afterFirst = 0;
    const CallbackHandle collect = scene->RegisterPostStepCallback(
        "collect",
        [&](const StepInfo&) {
            first = counted->Collect();
            // The count is taken between the two collects, so whatever the second one allocates
            // shows up as a difference.
            afterFirst = tracker.allocations;
            second = counted->Collect();
        },
        0);
    // A step of zero length runs the post-step callback without moving the scene on.
    scene->Step(0.0);
    // The callback refers to locals of this test, so it is cancelled before they go away.
    scene->CancelCallback(collect);
    // Shows that the buffers really come from the tracker; otherwise an unchanged count would
    // prove nothing.
    EXPECT_GT(afterFirst, 0);
    // The sphere's 50490 edges alone give 100980 line vertices.
    EXPECT_GT(first.linePositions.size(), 100000u) << "the sphere's 50k edges among them";
    EXPECT_GT(first.sphereRadii.size(), 10u) << "contact samples, sample trees and contact points";
    EXPECT_EQ(tracker.allocations, afterFirst);
    EXPECT_EQ(second.linePositions.size(), first.linePositions.size());
    // Equal pointers mean that the second picture was written into the first one's storage, so the
    // first must not be read as a separate snapshot.
    EXPECT_EQ(second.linePositions.data(), first.linePositions.data());
    // Frees the buffers so that the tracker can be checked for leaks. Both pictures are views into
    // them and must not be read after this.
    counted.reset();
    EXPECT_EQ(tracker.outstandingBytes, 0u);
}

TEST(DebugDrawAsyncScene, CollectsInItsPostStepCallbackForAThousandSteps) {
    testing::ContextPtr context(CreateContext(2));
    Error error;
    // The scene starts paused, so that no step runs before the actors and the callback are in
    // place.
    AsyncScene* async = context->CreateAsyncScenePaused("draw", error);
    ASSERT_NE(async, nullptr) << error.GetMessage();
    AsyncStepParams params;
    params.useFixedTimeStep = true;
    // With a fixed step, 1000 steps are 2 s of simulated time however fast the machine is.
    params.fixedTimeStepSeconds = 0.002;
    async->SetAsyncStepParams(params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    ActorHandle boxes[2];
    // Setup runs as a queued command, because the scene belongs to its own thread. The command
    // captures locals by reference, so they must stay alive until it has run.
    async->QueueCommand([&](Scene* scene) {
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        Error groundError;
        RigidActorParams floor;
        floor.isStatic = true;
        floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, groundError);
        scene->CreateRigidActor(floor, groundError);
        EXPECT_TRUE(groundError.IsOK()) << groundError.GetMessage();
        for (int i = 0; i < 2; ++i) {
            // The handles are kept rather than the actor pointers, as the test later needs to name
            // an actor that has been destroyed.
            boxes[i] = DropBox(context.get(), scene, 0.5f * float(i))->GetHandle();
        }
        AddMeshSphere(context.get(), scene);
        DebugDraw* debugDraw = scene->GetDebugDraw();
        for (int i = 0; i < debugDraw->GetNumSystems(); ++i) {
            debugDraw->SetSystemEnabled(i, true);
        }
        debugDraw->SetEnabled(true);
    });

    // The viewer's part: collect after every step and copy the picture out.
    std::mutex mutex;
    std::condition_variable done;
    // The callback writes this counter, the copy and the largest size on the scene's thread, so
    // both sides access them under the mutex.
    int steps = 0;
    std::vector<Vec3> copied;
    size_t largest = 0;
    async->RegisterPostStepCallback(
        "draw",
        [&](const StepInfo& info) {
            // Collect runs before the lock is taken, so the mutex covers only the copying and the
            // counters.
            const DebugDrawPrimitives p = info.scene->GetDebugDraw()->Collect();
            std::lock_guard<std::mutex> lock(mutex);
            // The views last only until the next Collect, so another thread needs its own copy.
            copied.assign(p.linePositions.begin(), p.linePositions.end());
            largest = std::max(largest, p.linePositions.size() + p.sphereRadii.size());
            // The counter equals 1000 only once, so the pause is asked for and the waiting test
            // woken a single time.
            if (++steps == 1000) {
                async->Pause(true);
                done.notify_all();
            }
        },
        0);
    async->Pause(false);
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition covers spurious wakeups and also the case where the thousandth step comes
        // before this wait begins.
        done.wait(lock, [&] { return steps >= 1000; });
    }
    async->WaitForQueuedCommands();

    // A destroyed actor's handle is refused on the scene's thread.
    std::string message;
    async->QueueCommand([&](Scene* scene) {
        // The actor is destroyed first within the same command, so the handle is already stale
        // when the next call uses it.
        scene->DestroyActor(boxes[1]);
        Error stale;
        scene->GetDebugDraw()->SetActorDebugDrawEnabled(boxes[1], false, stale);
        message = stale.GetMessage();
    });
    // The message is written on the scene's thread, so it may be read only after this wait.
    async->WaitForQueuedCommands();
    EXPECT_EQ(message, "Invalid ActorHandle.");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Steps may still be counted after the thousandth, so the check is not for equality.
        EXPECT_GE(steps, 1000);
        EXPECT_FALSE(copied.empty());
        EXPECT_GT(largest, 100u);
    }
    // The callback refers to the mutex, the condition variable and the counters, so the scene is
    // destroyed while these locals still exist.
    context->DestroyAsyncScene(async);
}

} // namespace
} // namespace tarvo
