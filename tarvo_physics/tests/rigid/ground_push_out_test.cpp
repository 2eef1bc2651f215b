// Bodies found below a ground plane come back out onto it, without being thrown.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_utils.h"
#include "step/tarvo_push_out.h"
#include "rod/tarvo_rod.h"
#include "scene/tarvo_scene_impl.h"
#include "shell/shell_sheets.h"
#include "soft/tarvo_soft.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

constexpr float kCube = 0.1f;
constexpr double kStep = 0.01;

// A ground plane z = 0 and a 0.1 m triangle-mesh cube of the given mass whose bottom lies `below`
// under it, turned by `tilt` about x.
struct BuriedCube {
    testing::ContextPtr context;
    Scene* scene = nullptr;
    Actor* cube = nullptr;

    BuriedCube(int workers, float mass, float below, float tilt) : context(CreateContext(workers)) {
        scene = testing::BackwardEulerScene(context.get(), "buried cube");
        Error error;
        RigidActorParams ground;
        ground.name = "ground";
        ground.isStatic = true;
        ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        scene->CreateRigidActor(ground, error);
        RigidActorParams params;
        params.name = "cube";
        const float h = 0.5f * kCube;
        params.shape = testing::BoxSurfaceShape(context.get(), {-h, -h, -h}, {kCube, kCube, kCube}, error);
        params.mass = mass;
        params.worldFromLocal.translation = {0.0f, 0.0f, h - below};
        params.worldFromLocal.rotation = {std::sin(0.5f * tilt), 0.0f, 0.0f, std::cos(0.5f * tilt)};
        cube = scene->CreateRigidActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    float Height() {
        Error error;
        return cube->GetCenterOfMassTransform(error).translation[2];
    }
};

// Log capture for the test that counts Warnings; the others only read the scene.
class GroundPushOut : public testing::LogCaptureTest {};

// A cube placed from 2 cm to 1 m under the ground (its bottom that deep), upright or turned onto
// an edge, is on the ground after the first step and stays on it: it rises no higher than it
// rests on its lowest face or edge, where the penalty alone threw it out at its depth over the
// step (from 5 cm under, 1.17 m up; from 1 m, 100 m/s); the turned one then tips onto a face.
// No step ends Diverged.
TEST_F(GroundPushOut, ACubeFoundUnderTheGroundComesOutOntoItWithoutBeingThrown) {
    for (const float mass : {1e-3f, 1.0f, 1e3f}) {
        for (const float below : {0.02f, 0.1f, 1.0f}) {
            for (const float tilt : {0.0f, 0.3f}) {
                SCOPED_TRACE(::testing::Message() << mass << " kg, " << below << " m under, turned " << tilt);
                BuriedCube buried(0, mass, below, tilt);
                // The height of the centre with the cube's lowest edge or face on the ground.
                const float onGround = 0.5f * kCube * (std::cos(tilt) + std::sin(tilt));
                buried.scene->Step(kStep);
                const float first = buried.Height();
                float highest = first;
                int diverged = buried.scene->GetSolverStats().worstConvergenceStatus == 3 ? 1 : 0;
                for (int s = 1; s < 100; ++s) {
                    buried.scene->Step(kStep);
                    highest = std::max(highest, buried.Height());
                    diverged += buried.scene->GetSolverStats().worstConvergenceStatus == 3 ? 1 : 0;
                }
                const float end = buried.Height();
                std::printf("%6g kg %4g m under, turned %.1f: %.4f after the first step, highest %.4f, on the "
                            "ground at %.4f, end %.4f, %d Diverged\n",
                            mass, below, tilt, first, highest, onGround, end, diverged);
                EXPECT_GT(first, onGround - 5e-3f);
                EXPECT_LT(highest, onGround + 5e-3f);
                EXPECT_NEAR(end, 0.5f * kCube, 2e-3f) << "resting on a face";
                EXPECT_EQ(diverged, 0);
            }
        }
    }
}

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

// A static plane: points x with normal . x = distance lie on it.
struct StaticPlane {
    Vec3 normal;
    float distance = 0.0f;
};

// A BackwardEuler scene under gravity with static planes named "ground 0", "ground 1", ... on the
// contact layer `layer`, and the bodies the tests add to it.
struct PlaneScene {
    testing::ContextPtr context;
    Scene* scene = nullptr;
    std::vector<Actor*> planes;

    explicit PlaneScene(int workers, const std::vector<StaticPlane>& given = {{{0.0f, 0.0f, 1.0f}, 0.0f}},
                        const std::string& layer = "")
        : context(CreateContext(workers)) {
        scene = testing::BackwardEulerScene(context.get(), "planes");
        for (size_t i = 0; i < given.size(); ++i) {
            Error error;
            RigidActorParams plane;
            plane.name = "ground " + std::to_string(i);
            plane.isStatic = true;
            plane.layer = layer;
            plane.shape = context->CreatePlaneShape(given[i].normal, given[i].distance, error);
            planes.push_back(scene->CreateRigidActor(plane, error));
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        }
    }

    Registry& Reg() { return static_cast<SceneImpl*>(scene)->GetRegistry(); }
    entt::entity Entity(Actor* actor) {
        Error error;
        return GetEntity(Reg(), actor->GetHandle(), error);
    }
};

// A 0.1 m, 1 kg triangle-mesh cube named "cube" on the z axis, its centre `centre` high, turned by
// `tilt` about x.
Actor* AddCube(PlaneScene& s, float centre, const std::string& layer = "", float tilt = 0.0f) {
    Error error;
    RigidActorParams params;
    params.name = "cube";
    params.layer = layer;
    const float h = 0.5f * kCube;
    params.shape = testing::BoxSurfaceShape(s.context.get(), {-h, -h, -h}, {kCube, kCube, kCube}, error);
    params.mass = 1.0f;
    params.worldFromLocal.translation = {0.0f, 0.0f, centre};
    params.worldFromLocal.rotation = {std::sin(0.5f * tilt), 0.0f, 0.0f, std::cos(0.5f * tilt)};
    Actor* cube = s.scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return cube;
}

// A 0.1 m soft cube of the default material (eight cells of six tetrahedra), its bottom at `bottom`.
Actor* AddSoftCube(PlaneScene& s, float bottom) {
    Error error;
    const testing::TetMesh mesh = testing::SixTetBlock(2, 2, 2, {kCube, kCube, kCube});
    SoftActorParams params;
    params.name = "soft cube";
    params.shape = s.context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.worldFromLocal.translation = {-0.5f * kCube, -0.5f * kCube, bottom};
    Actor* cube = s.scene->CreateSoftActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return cube;
}

// A 1 m rod of 11 nodes along x that keeps its shape, at height `bottom`.
Actor* AddRod(PlaneScene& s, float bottom) {
    std::vector<Vec3> line;
    for (int i = 0; i < 11; ++i) {
        line.push_back({0.1f * float(i) - 0.5f, 0.0f, bottom});
    }
    Error error;
    experimental::RodActorParams params;
    params.name = "rod";
    params.shape = experimental::CreatePolylineShape(s.context.get(), Span<const Vec3>(line.data(), line.size()),
                                                     Span<const Vec3>(), false, error);
    params.material = testing::BeamRodMaterial();
    params.segmentElementType = SegmentElementType::P1Q2;
    params.hasGravity = true;
    Actor* rod = experimental::CreateRodActor(s.scene, params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return rod;
}

// The drape tests' 0.5 m cloth of 11 x 11 nodes, flat at height `bottom`.
Actor* AddSheet(PlaneScene& s, float bottom) {
    Error error;
    const testing::SquareSheet sheet = testing::MakeSquareSheet(11, 0.5f, bottom);
    Actor* shell =
        experimental::CreateShellActor(s.scene, testing::DrapeSheetParams(s.context.get(), sheet, error), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return shell;
}

// A robot of eight 0.1 x 0.04 x 0.04 m, 0.1 kg box links along x, its root joint `root` (free unless
// said) and the others revolute about y, lying straight with its bottom at `bottom`.
Actor* AddRobot(PlaneScene& s, float bottom, ArticulatedJointType root) {
    std::vector<ArticulatedJointType> joints(8, ArticulatedJointType::Revolute);
    joints[0] = root;
    ArticulatedActorParams params = testing::JointChain(joints, {0.0f, 1.0f, 0.0f}, 0.1f);
    params.name = "robot";
    params.worldFromRoot.translation = {-0.4f, 0.0f, bottom + 0.02f};
    Error error;
    const ShapeHandle box = testing::BoxSurfaceShape(s.context.get(), {0.0f, -0.02f, -0.02f}, {0.1f, 0.04f, 0.04f}, error);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = box;
        link.mass = 0.1f;
    }
    Actor* robot = s.scene->CreateArticulatedActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return robot;
}

Actor* AddFreeRobot(PlaneScene& s, float bottom) {
    return AddRobot(s, bottom, ArticulatedJointType::Free);
}

// The lowest and highest world heights of a body: of a robot's link boxes, of a soft body's,
// shell's or rod's nodes, of a rigid body's box.
struct Extent {
    float lowest = 0.0f;
    float highest = 0.0f;
};

Extent NodeExtent(PlaneScene& s, entt::entity e) {
    Registry& reg = s.Reg();
    const auto& u = reg.get<CFinalDisplacementRef<TimeStep::Current>>(e);
    const TransformRT& root = reg.get<CRootTransform>(e).worldFromLocal;
    std::vector<Vec3> rest;
    int stride = 3;
    if (const auto* polyline = reg.try_get<CPolylineMesh>(e)) {
        rest.assign(polyline->nodes.begin(), polyline->nodes.end());
        stride = 4;
    } else {
        rest = reg.get<CSimplicialMesh>(e).mesh->GetCoordinates();
    }
    Extent extent{1e30f, -1e30f};
    for (size_t i = 0; i < rest.size(); ++i) {
        const float* d = u.data + size_t(stride) * i;
        const Vec3 x = root.TransformPoint({rest[i][0] + d[0], rest[i][1] + d[1], rest[i][2] + d[2]});
        extent.lowest = std::min(extent.lowest, x[2]);
        extent.highest = std::max(extent.highest, x[2]);
    }
    return extent;
}

Extent ExtentOf(PlaneScene& s, Actor* actor) {
    const entt::entity e = s.Entity(actor);
    if (s.Reg().all_of<TagDeformableActor>(e)) {
        return NodeExtent(s, e);
    }
    Error error;
    std::vector<Actor*> boxes{actor};
    if (s.Reg().all_of<TagArticulatedActor>(e)) {
        boxes.clear();
        for (const ActorHandle link : actor->GetNestedLinkActors(error)) {
            boxes.push_back(s.scene->GetActor(link));
        }
    }
    Extent extent{1e30f, -1e30f};
    for (Actor* box : boxes) {
        const Aabb world = box->GetAabbWorld(error);
        extent.lowest = std::min(extent.lowest, world.min[2]);
        extent.highest = std::max(extent.highest, world.max[2]);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return extent;
}

bool Diverged(Scene& scene) {
    return scene.GetSolverStats().worstConvergenceStatus == 3;
}

struct Kind {
    const char* name;
    std::function<Actor*(PlaneScene&, float bottom)> add;
};

const std::vector<Kind>& OtherKinds() {
    static const std::vector<Kind> kinds = {
        {"soft cube", AddSoftCube}, {"sheet", AddSheet}, {"rod", AddRod}, {"free robot", AddFreeRobot}};
    return kinds;
}

// Puts the body, or each of a robot's links, on the contact layer.
void PutOnLayer(PlaneScene& s, Actor* body, const char* layer) {
    Error error;
    std::vector<Actor*> parts{body};
    if (s.Reg().all_of<TagArticulatedActor>(s.Entity(body))) {
        parts.clear();
        for (const ActorHandle link : body->GetNestedLinkActors(error)) {
            parts.push_back(s.scene->GetActor(link));
        }
    }
    for (Actor* part : parts) {
        part->SetContactLayer(layer);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// A body whose contact with the ground is off, by layer or by actor pair, given either way round,
// is never moved out of it: a cube, a soft cube or a free robot placed 0.5 m under it, or dropped
// from 0.5 m above, falls freely through, within 5 cm of the step's own free fall after 1 s.
// Moved out, the cube ended on the ground (its bottom at -0.015 m after 1 s from under it, at
// 0.04 m when dropped).
TEST_F(GroundPushOut, ABodyWhoseContactWithTheGroundIsOffIsNeverMovedOutOfIt) {
    using SwitchOff = std::function<void(PlaneScene&, Actor* body, Error&)>;
    const std::pair<const char*, SwitchOff> filters[] = {
        {"layers ghost, floor",
         [](PlaneScene& s, Actor*, Error& e) { s.scene->EnableLayerContactSymmetric("ghost", "floor", false, e); }},
        {"layers floor, ghost",
         [](PlaneScene& s, Actor*, Error& e) { s.scene->EnableLayerContactSymmetric("floor", "ghost", false, e); }},
        {"actors body, ground",
         [](PlaneScene& s, Actor* body, Error& e) {
             s.scene->EnableActorContactSymmetric(body->GetHandle(), s.planes[0]->GetHandle(), false,
                                                  IncludeNestedActors::Yes, e);
         }},
        {"actors ground, body",
         [](PlaneScene& s, Actor* body, Error& e) {
             s.scene->EnableActorContactSymmetric(s.planes[0]->GetHandle(), body->GetHandle(), false,
                                                  IncludeNestedActors::Yes, e);
         }},
    };
    const Kind kinds[] = {{"cube", [](PlaneScene& s, float bottom) { return AddCube(s, bottom + 0.5f * kCube); }},
                          {"soft cube", AddSoftCube},
                          {"free robot", AddFreeRobot}};
    constexpr int kSteps = 100;
    // Backward Euler's free fall after n steps of h: g h^2 n (n + 1) / 2.
    const float fall = float(9.81 * kStep * kStep * kSteps * (kSteps + 1) / 2);
    for (const Kind& kind : kinds) {
        for (const auto& [name, switchOff] : filters) {
            for (const float bottom : {-0.5f, 0.5f}) {
                SCOPED_TRACE(::testing::Message() << kind.name << ", " << name << ", bottom at " << bottom);
                PlaneScene s(0, {{{0.0f, 0.0f, 1.0f}, 0.0f}}, "floor");
                Actor* body = kind.add(s, bottom);
                ASSERT_NE(body, nullptr);
                PutOnLayer(s, body, "ghost");
                Error error;
                switchOff(s, body, error);
                ASSERT_TRUE(error.IsOK()) << error.GetMessage();
                float last = ExtentOf(s, body).lowest;
                int rose = 0;
                for (int step = 0; step < kSteps; ++step) {
                    s.scene->Step(kStep);
                    const float now = ExtentOf(s, body).lowest;
                    rose += now > last ? 1 : 0;
                    last = now;
                }
                EXPECT_NEAR(last, bottom - fall, 0.05f);
                EXPECT_EQ(rose, 0) << "steps that lifted it";
            }
        }
    }
}

// A soft cube, a cloth, a rod and a robot with a free root found 0.2 m or 1 m under the ground are
// moved out whole: on the ground after 0.1 s and never higher than 0.3 m over 1 s, where the
// penalty alone threw them (the soft cube from 1 m under to 87.7 m, the rod from 0.2 m under to
// 5.92 m, the robot from 1 m under to 94.6 m). No step ends Diverged.
TEST_F(GroundPushOut, EveryKindFoundUnderTheGroundComesOutWholeWithoutBeingThrown) {
    for (const Kind& kind : OtherKinds()) {
        for (const float below : {0.2f, 1.0f}) {
            SCOPED_TRACE(::testing::Message() << kind.name << ", " << below << " m under");
            PlaneScene s(0);
            Actor* body = kind.add(s, -below);
            ASSERT_NE(body, nullptr);
            float highest = -1e30f;
            float afterTenth = 0.0f;
            int diverged = 0;
            for (int step = 0; step < 100; ++step) {
                s.scene->Step(kStep);
                const Extent extent = ExtentOf(s, body);
                highest = std::max(highest, extent.highest);
                afterTenth = step == 9 ? extent.lowest : afterTenth;
                diverged += Diverged(*s.scene) ? 1 : 0;
            }
            std::printf("%-10s %3.1f m under: lowest %.4f after 0.1 s, highest %.4f, %d Diverged\n", kind.name,
                        below, afterTenth, highest, diverged);
            EXPECT_NEAR(afterTenth, 0.0f, 0.01f) << "on the ground";
            EXPECT_LT(highest, 0.3f);
            EXPECT_EQ(diverged, 0);
        }
    }
}

// How deep the cube's deepest corner lies below a plane through the origin.
float CornerDepth(Actor* cube, const Vec3& normal) {
    const TransformRT root = cube->GetRootTransform();
    float deepest = -1e30f;
    for (int c = 0; c < 8; ++c) {
        const float h = 0.5f * kCube;
        const Vec3 x = root.TransformPoint({c & 1 ? h : -h, c & 2 ? h : -h, c & 4 ? h : -h});
        deepest = std::max(deepest, -(normal[0] * x[0] + normal[1] * x[1] + normal[2] * x[2]));
    }
    return deepest;
}

// A cube 0.3 m under two planes that cross at the origin at an acute angle (normals (+-0.8, 0, 0.6))
// is moved out of both, where moved out of one it was left in the other and thrown to 2.24 m at
// 7.7 m/s: out of both after the first step, it settles in the groove they make, never faster
// than 1 m/s.
TEST_F(GroundPushOut, ABodyUnderTwoPlanesComesOutOfBoth) {
    const Vec3 left{0.8f, 0.0f, 0.6f};
    const Vec3 right{-0.8f, 0.0f, 0.6f};
    PlaneScene s(0, {{left, 0.0f}, {right, 0.0f}});
    Actor* cube = AddCube(s, -0.3f + 0.5f * kCube);
    s.scene->Step(kStep);
    EXPECT_LT(CornerDepth(cube, left), 0.01f);
    EXPECT_LT(CornerDepth(cube, right), 0.01f);
    float fastest = 0.0f;
    Error error;
    for (int step = 1; step < 100; ++step) {
        s.scene->Step(kStep);
        const Vec3 v = cube->GetLinearVelocity(error);
        fastest = std::max(fastest, std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
        ASSERT_FALSE(Diverged(*s.scene)) << "step " << step;
    }
    const Vec3 v = cube->GetLinearVelocity(error);
    std::printf("depths %.4f and %.4f, speed %.4f, fastest %.4f\n", CornerDepth(cube, left), CornerDepth(cube, right),
                std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), fastest);
    EXPECT_LT(fastest, 1.0f);
    EXPECT_LT(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 0.01f) << "resting";
    EXPECT_LT(CornerDepth(cube, left), 5e-3f);
    EXPECT_LT(CornerDepth(cube, right), 5e-3f);
    EXPECT_GT(CornerDepth(cube, left), -5e-3f) << "on both";
    EXPECT_GT(CornerDepth(cube, right), -5e-3f) << "on both";
}

// A cube under the ground with a ceiling plane 5 cm above the ground has no place outside both:
// it is left where it is, and one Warning names it however often it is found there.
TEST_F(GroundPushOut, ABodyThePlanesLeaveNoPlaceOutsideOfStaysWithOneWarning) {
    PlaneScene s(0, {{{0.0f, 0.0f, 1.0f}, 0.0f}, {{0.0f, 0.0f, -1.0f}, -0.05f}});
    Actor* cube = AddCube(s, -0.2f);
    const TransformRT before = cube->GetRootTransform();
    for (int pass = 0; pass < 3; ++pass) {
        rigid::PushBodiesOutOfGroundPlanes(s.Reg());
    }
    const TransformRT after = cube->GetRootTransform();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(TransformRT)), 0);
    std::vector<std::string> named;
    for (const std::string& text : Texts(LogChannel::Warning)) {
        if (text.find("'cube'") != std::string::npos) {
            named.push_back(text);
        }
    }
    ASSERT_EQ(named.size(), 1u);
    EXPECT_NE(named[0].find("no place outside"), std::string::npos) << named[0];
}

// The velocities a body moves with: a rigid body's, every node's of a deformable (in its frame,
// here the world's), a robot's root translation rate.
std::vector<Vec3> LinearVelocities(PlaneScene& s, Actor* body) {
    const entt::entity e = s.Entity(body);
    Registry& reg = s.Reg();
    Error error;
    std::vector<Vec3> out;
    if (reg.all_of<TagArticulatedActor>(e)) {
        std::vector<float> rates(size_t(body->GetNumDofs()));
        body->GetArticulatedJointVelocities(Span<float>(rates.data(), rates.size()), error);
        out.push_back({rates[0], rates[1], rates[2]});
    } else if (reg.all_of<TagDeformableActor>(e)) {
        const int stride = reg.all_of<CPolylineMesh>(e) ? 4 : 3;
        for (const auto* slice : {static_cast<const VectorComponent<float, VelocityVectorMetadata<DisplacementLayer::Default>>*>(
                                      &reg.get<CVelocitySlice<float, TimeStep::Current>>(e)),
                                  static_cast<const VectorComponent<float, VelocityVectorMetadata<DisplacementLayer::Default>>*>(
                                      &reg.get<CVelocitySlice<float, TimeStep::Previous>>(e))}) {
            for (int i = 0; (i + 1) * stride <= slice->Size(); ++i) {
                const float* v = slice->Data() + i * stride;
                out.push_back({v[0], v[1], v[2]});
            }
        }
    } else {
        out.push_back(body->GetLinearVelocity(error));
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// Sets the body moving at v: every node of a deformable, a robot's root.
void SetLinearVelocity(PlaneScene& s, Actor* body, const Vec3& v) {
    const entt::entity e = s.Entity(body);
    Registry& reg = s.Reg();
    Error error;
    if (reg.all_of<TagArticulatedActor>(e)) {
        std::vector<float> rates(size_t(body->GetNumDofs()), 0.0f);
        std::copy(v.begin(), v.end(), rates.begin());
        body->SetArticulatedJointVelocities(Span<const float>(rates.data(), rates.size()), error);
    } else if (reg.all_of<TagDeformableActor>(e)) {
        const int stride = reg.all_of<CPolylineMesh>(e) ? 4 : 3;
        std::vector<float> rates(size_t(reg.get<CVelocitySlice<float, TimeStep::Current>>(e).Size()), 0.0f);
        for (size_t i = 0; i + 2 < rates.size(); i += size_t(stride)) {
            std::copy(v.begin(), v.end(), rates.begin() + i);
        }
        body->SetNodeVelocitiesLocal(Span<const float>(rates.data(), rates.size()), error);
    } else {
        body->SetVelocity(v, {0.0f, 0.0f, 0.0f}, error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// A body found under the ground while moving at (0.3, 0, -2) m/s is moved onto it keeping its 0.3
// m/s along the ground and losing the 2 m/s into it: a rigid cube, every node of a soft cube, a
// cloth and a rod, a free robot's root.
TEST_F(GroundPushOut, ABodyMovedOutKeepsItsVelocityAlongTheGroundAndLosesThePartIntoIt) {
    std::vector<Kind> kinds = OtherKinds();
    kinds.insert(kinds.begin(), Kind{"cube", [](PlaneScene& s, float bottom) { return AddCube(s, bottom + 0.05f); }});
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        PlaneScene s(0);
        Actor* body = kind.add(s, -0.3f);
        ASSERT_NE(body, nullptr);
        SetLinearVelocity(s, body, {0.3f, 0.0f, -2.0f});
        rigid::PushBodiesOutOfGroundPlanes(s.Reg());
        EXPECT_NEAR(ExtentOf(s, body).lowest, 0.0f, 2e-3f) << "on the ground";
        for (const Vec3& v : LinearVelocities(s, body)) {
            ASSERT_NEAR(v[0], 0.3f, 1e-5f);
            ASSERT_NEAR(v[1], 0.0f, 1e-5f);
            ASSERT_NEAR(v[2], 0.0f, 1e-5f);
        }
    }
}

// A robot fixed to the world, and bodies whose position the user prescribes (a cube's height, a
// soft cube's corner node), stay where they are held under the ground.
TEST_F(GroundPushOut, ABodyHeldWhereItIsStaysThere) {
    const std::vector<Kind> held = {
        {"fixed robot", [](PlaneScene& s, float bottom) { return AddRobot(s, bottom, ArticulatedJointType::Hard); }},
        {"held cube",
         [](PlaneScene& s, float bottom) {
             Actor* cube = AddCube(s, bottom + 0.05f);
             const int dof[] = {2};
             const float z[] = {bottom + 0.05f};
             Error error;
             cube->AddPersistentBoundaryConditionDofsWorld(Span<const int>(dof, 1), Span<const float>(z, 1), error);
             EXPECT_TRUE(error.IsOK()) << error.GetMessage();
             return cube;
         }},
        {"pinned soft cube",
         [](PlaneScene& s, float bottom) {
             Actor* cube = AddSoftCube(s, bottom);
             const int node[] = {0};
             const float at[] = {-0.05f, -0.05f, bottom};
             Error error;
             cube->AddPersistentBoundaryConditionNodesWorld(Span<const int>(node, 1), Span<const float>(at, 3), error);
             EXPECT_TRUE(error.IsOK()) << error.GetMessage();
             return cube;
         }},
    };
    for (const Kind& kind : held) {
        SCOPED_TRACE(kind.name);
        PlaneScene s(0);
        Actor* body = kind.add(s, -0.3f);
        ASSERT_NE(body, nullptr);
        const Extent before = ExtentOf(s, body);
        rigid::PushBodiesOutOfGroundPlanes(s.Reg());
        const Extent after = ExtentOf(s, body);
        EXPECT_EQ(after.lowest, before.lowest);
        EXPECT_EQ(after.highest, before.highest);
    }
}

std::vector<uint8_t> Image(Scene& scene) {
    DynamicArray<uint8_t> bytes;
    Error error;
    scene.CaptureStateToBytes(bytes, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size());
}

// The lowest and highest points of 30 steps of a body found 0.3 m under the ground, bit for bit.
std::vector<float> Extents(PlaneScene& s, Actor* body) {
    std::vector<float> extents;
    for (int step = 0; step < 30; ++step) {
        s.scene->Step(kStep);
        const Extent extent = ExtentOf(s, body);
        extents.push_back(extent.lowest);
        extents.push_back(extent.highest);
    }
    return extents;
}

bool SameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Brought out on 0, 3 or 15 workers, or from an image captured while it lay under the ground,
// each kind steps through the same bits: a cube turned onto an edge, a soft cube, a cloth, a rod
// and a free robot.
TEST_F(GroundPushOut, RepeatsBitForBitOnAnyWorkerCountAndAfterARestore) {
    std::vector<Kind> kinds = OtherKinds();
    kinds.insert(kinds.begin(), Kind{"turned cube", [](PlaneScene& s, float bottom) {
                                         const float tilt = 0.2f;
                                         const float reach = 0.5f * kCube * (std::cos(tilt) + std::sin(tilt));
                                         return AddCube(s, bottom + reach, "", tilt);
                                     }});
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        PlaneScene alone(0);
        Actor* body = kind.add(alone, -0.3f);
        ASSERT_NE(body, nullptr);
        const std::vector<uint8_t> buriedImage = Image(*alone.scene);
        const std::vector<float> extents = Extents(alone, body);
        for (const int workers : {3, 15}) {
            PlaneScene other(workers);
            Actor* same = kind.add(other, -0.3f);
            EXPECT_TRUE(SameBits(Extents(other, same), extents)) << workers << " workers";
        }
        Error error;
        alone.scene->RestoreStateFromBytes(Span<const uint8_t>(buriedImage.data(), buriedImage.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_TRUE(SameBits(Extents(alone, body), extents));
    }
}

} // namespace
} // namespace tarvo
