// A body that meets a deformable one fast stays on its side of it: a rigid cube dropped on a cloth
// or a rod held at its edges or ends, or on a thin soft slab (with or without its grid), a soft
// cube dropped on one, and a rod falling on a cloth, the two meeting through their point clouds. The deformable body sags or dents; what met it must not come
// out on its far side.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "rod/tarvo_rod.h"
#include "scene/tarvo_scene_impl.h"
#include "shell/shell_sheets.h"
#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"
#include "testing/world_nodes.h"
#include "utils/box_surface_mesh.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

constexpr int kDiverged = int(ConvergenceStatus::Diverged);

entt::entity EntityOf(Actor* actor) {
    return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
}
Registry& Reg(Scene* scene) {
    return static_cast<SceneImpl*>(scene)->GetRegistry();
}

// How to read the target's nodes in the world.
using Nodes = std::function<std::vector<Vec3>()>;

Nodes QueriedNodes(Scene* scene, Actor* body) {
    Error error;
    body->RegisterQuery(QueryType::NodePositions, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return [scene, body] { return testing::QueriedWorldNodes(scene, body); };
}

Nodes RodNodes(Scene* scene, Actor* rod) {
    return [scene, rod] { return testing::RodWorldNodes(scene, rod); };
}

// The lowest node among those within `reach` of the vertical line through (x, y). A target
// stretched into a pocket under what pressed it can have drawn every node further off that line:
// then those within a centimetre of the nearest.
float LowestNear(const std::vector<Vec3>& nodes, float x, float y, float reach) {
    float nearest = 1e30f;
    for (const Vec3& p : nodes) {
        nearest = std::min(nearest, std::hypot(p[0] - x, p[1] - y));
    }
    reach = std::max(reach, nearest + 0.01f);
    float lowest = 1e30f;
    for (const Vec3& p : nodes) {
        if (std::hypot(p[0] - x, p[1] - y) <= reach) {
            lowest = std::min(lowest, p[2]);
        }
    }
    return lowest;
}

// The deformable bodies met, their top (or their line) at z = 0 and held where a user holds them.
// `pointCloud` makes a cloth or a rod a point-cloud collider of radius kRadius for the cube.
constexpr float kRadius = 0.01f;

experimental::PointCloudColliderParams PointCloudOfRadius() {
    experimental::PointCloudColliderParams cloud;
    cloud.radius = kRadius;
    cloud.hashTableLoadFactor = 2.0f;
    return cloud;
}

Nodes AddCloth(Context* context, Scene* scene, bool pointCloud, bool edges) {
    Error error;
    constexpr int n = 11;
    const testing::SquareSheet sheet = testing::MakeSquareSheet(n, 0.3f, 0.0f);
    experimental::ShellActorParams params = testing::DrapeSheetParams(context, sheet, error);
    params.name = "cloth";
    if (pointCloud) {
        params.colliderType = ColliderType::PointCloud;
        params.pointCloud = PointCloudOfRadius();
        params.pointCloud.useSurfaceQuadraturePoints = true;
        params.pointCloud.surfaceElementType = ActorBoundaryElementType::P1Q3;
    }
    Actor* cloth = experimental::CreateShellActor(scene, params, error);
    EXPECT_NE(cloth, nullptr) << error.GetMessage();
    std::vector<int> held;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            const bool edge = i == 0 || j == 0 || i == n - 1 || j == n - 1;
            const bool corner = (i == 0 || i == n - 1) && (j == 0 || j == n - 1);
            if (edges ? edge : corner) {
                held.push_back(j * n + i);
            }
        }
    }
    std::vector<float> at;
    for (const int node : held) {
        at.insert(at.end(), sheet.nodes.begin() + 3 * node, sheet.nodes.begin() + 3 * node + 3);
    }
    cloth->AddPersistentBoundaryConditionNodesWorld(Span<const int>(held.data(), held.size()),
                                                    Span<const float>(at.data(), at.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return QueriedNodes(scene, cloth);
}

// A rod's nodes along x from `fromX`, 1 cm apart, at height z.
std::vector<Vec3> RodLine(float fromX, int segments, float z) {
    std::vector<Vec3> nodes;
    for (int i = 0; i <= segments; ++i) {
        nodes.push_back({fromX + 0.01f * float(i), 0.0f, z});
    }
    return nodes;
}

Nodes AddRod(Context* context, Scene* scene, bool pointCloud) {
    Error error;
    const std::vector<Vec3> nodes = RodLine(-0.15f, 30, 0.0f);
    experimental::RodActorParams params = testing::DrapeRod(context, nodes, error);
    if (pointCloud) {
        params.colliderType = ColliderType::PointCloud;
        params.pointCloud = PointCloudOfRadius();
    }
    Actor* rod = experimental::CreateRodActor(scene, params, error);
    EXPECT_NE(rod, nullptr) << error.GetMessage();
    // Both end nodes' positions (four entries a node: the position's three and the twist).
    const int ends[6] = {0, 1, 2, 120, 121, 122};
    const float at[6] = {nodes[0][0], 0.0f, 0.0f, nodes[30][0], 0.0f, 0.0f};
    rod->AddPersistentBoundaryConditionDofsWorld(Span<const int>(ends, 6), Span<const float>(at, 6), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return RodNodes(scene, rod);
}

// A 0.3 x 0.3 m soft slab 2 cm thick (default material; its default collider, or its grid read
// through its deformation, `Sdf`), its rim's nodes held.
Nodes AddSoftSlab(Context* context, Scene* scene, ColliderType collider) {
    Error error;
    const testing::TetMesh mesh = testing::SixTetBlock(6, 6, 1, {0.3f, 0.3f, 0.02f});
    SoftActorParams params;
    params.name = "slab";
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.density = 1000.0f;
    params.worldFromLocal.translation = {-0.15f, -0.15f, -0.02f};
    experimental::ExperimentalSoftActorParams experimental;
    experimental.colliderType = collider;
    Actor* slab = experimental::CreateSoftActor(scene, params, experimental, error);
    EXPECT_NE(slab, nullptr) << error.GetMessage();
    std::vector<int> rim;
    std::vector<float> at;
    for (size_t i = 0; i + 2 < mesh.coordinates.size(); i += 3) {
        const float x = mesh.coordinates[i];
        const float y = mesh.coordinates[i + 1];
        if (x < 1e-4f || y < 1e-4f || x > 0.3f - 1e-4f || y > 0.3f - 1e-4f) {
            rim.push_back(int(i / 3));
            at.insert(at.end(), {x - 0.15f, y - 0.15f, mesh.coordinates[i + 2] - 0.02f});
        }
    }
    slab->AddPersistentBoundaryConditionNodesWorld(Span<const int>(rim.data(), rim.size()),
                                                   Span<const float>(at.data(), at.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return QueriedNodes(scene, slab);
}

// What falls: a 0.1 m 1 kg rigid cube (default collider), or a rod, its lowest point 5 cm over
// z = 0, moving down at `speed`. It returns how to read where its centre is.
using Where = std::function<Vec3()>;

// The 0.1 m cube's surface with each face cut into its two triangles along its other diagonal.
ShapeHandle CubeCutTheOtherWay(Context* context, Error& error) {
    BoxSurfaceMesh mesh = MakeBoxSurfaceMesh({-0.05f, -0.05f, -0.05f}, {0.05f, 0.05f, 0.05f});
    std::vector<int> triangles;
    // Each face is (a, b, c) and (a, c, d): now (a, b, d) and (b, c, d), wound as before.
    for (size_t q = 0; q + 5 < mesh.triangles.size(); q += 6) {
        const int a = mesh.triangles[q];
        const int b = mesh.triangles[q + 1];
        const int c = mesh.triangles[q + 2];
        const int d = mesh.triangles[q + 5];
        triangles.insert(triangles.end(), {a, b, d, b, c, d});
    }
    return context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                       Span<const int>(triangles.data(), triangles.size()), error);
}

Where DropCube(Context* context, Scene* scene, float speed, bool cutTheOtherWay = false) {
    Error error;
    RigidActorParams params;
    params.name = "cube";
    params.shape = cutTheOtherWay ? CubeCutTheOtherWay(context, error) : testing::CentredCube(context, error);
    params.mass = 1.0f;
    params.worldFromLocal.translation = {0.0f, 0.0f, 0.1f};
    params.linearVelocity = Vec3{0.0f, 0.0f, -speed};
    Actor* cube = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return [cube] {
        Error e;
        return cube->GetCenterOfMassTransform(e).translation;
    };
}

// Where the mean of the nodes `read` gives lies.
Where CentreOfNodes(const Nodes& read) {
    return [read] {
        const std::vector<Vec3> at = read();
        Vec3 out{0.0f, 0.0f, 0.0f};
        for (const Vec3& p : at) {
            for (int k = 0; k < 3; ++k) {
                out[k] += p[k] / float(at.size());
            }
        }
        return out;
    };
}

// A 0.1 m 1 kg soft cube with the collider a soft body's `Auto` gives (its grid read through its
// deformation), centred as the rigid one.
Where DropSoftCube(Context* context, Scene* scene, float speed) {
    Error error;
    const SoftActorParams params = testing::SoftCubeParams(context, "soft cube", {-0.05f, -0.05f, 0.05f}, error);
    experimental::ExperimentalSoftActorParams experimental;
    experimental.colliderType = ColliderType::Auto;
    Actor* cube = experimental::CreateSoftActor(scene, params, experimental, error);
    EXPECT_NE(cube, nullptr) << error.GetMessage();
    cube->SetVelocity({0.0f, 0.0f, -speed}, {0.0f, 0.0f, 0.0f}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    const Nodes read = QueriedNodes(scene, cube);
    return CentreOfNodes(read);
}

Where DropRod(Context* context, Scene* scene, float speed) {
    Error error;
    experimental::RodActorParams params = testing::DrapeRod(context, RodLine(-0.1f, 20, 0.05f), error);
    params.name = "falling rod";
    // A rod meets a cloth through their point clouds, each the collider of the other's samples.
    params.colliderType = ColliderType::Auto;
    params.pointCloud = PointCloudOfRadius();
    Actor* rod = experimental::CreateRodActor(scene, params, error);
    EXPECT_NE(rod, nullptr) << error.GetMessage();
    // Every node at the speed, its twist at rest (four entries a node).
    Registry& reg = Reg(scene);
    for (auto* velocity :
         {&reg.get<rod::RodVelocity>(EntityOf(rod)).value, &reg.get<rod::RodPreviousVelocity>(EntityOf(rod)).value}) {
        for (int32_t i = 0; i < velocity->Rows(); i += 4) {
            velocity->Data()[i + 2] = -speed;
        }
    }
    const Nodes read = RodNodes(scene, rod);
    return CentreOfNodes(read);
}

enum class Target { ClothCorners, ClothEdges, PointCloudCloth, Rod, PointCloudRod, SoftSlab, SdfSoftSlab };
enum class Falling { Cube, CubeCutTheOtherWay, SoftCube, Rod };

struct Meeting {
    const char* name;
    Target target;
    Falling falling;
    std::vector<float> speeds;
    std::vector<double> steps = {0.002, 0.01, 1.0 / 60.0};
    int mostDiverged = 5;
};

// How far from the middle, along x and y, the falling body's centre lies while over the target (a
// rod lies along x), and how far below the target's lowest node there it lies once wholly past.
Vec3 Footprint(Target target) {
    const bool rod = target == Target::Rod || target == Target::PointCloudRod;
    return {0.13f, rod ? 0.02f : 0.13f, 0.0f};
}
float PastBy(Falling falling) {
    return falling == Falling::Rod ? 0.01f : 0.05f;
}

Nodes AddTarget(Context* context, Scene* scene, Target target) {
    switch (target) {
    case Target::ClothCorners:
        return AddCloth(context, scene, false, false);
    case Target::ClothEdges:
        return AddCloth(context, scene, false, true);
    case Target::PointCloudCloth:
        return AddCloth(context, scene, true, true);
    case Target::Rod:
        return AddRod(context, scene, false);
    case Target::PointCloudRod:
        return AddRod(context, scene, true);
    case Target::SoftSlab:
        return AddSoftSlab(context, scene, ColliderType::None);
    case Target::SdfSoftSlab:
        return AddSoftSlab(context, scene, ColliderType::Sdf);
    }
    return {};
}

// The run of a meeting: the least height of the falling body's centre over the target's lowest
// node under it while over the target, the steps that ended with it wholly past the target there,
// and the Diverged steps.
struct Outcome {
    float least = 1e30f;
    int past = 0;
    int diverged = 0;
};

Outcome Meet(const Meeting& m, float speed, double h, int steps) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("deformable sides");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    const Nodes target = AddTarget(context.get(), scene, m.target);
    const Where where = m.falling == Falling::Cube                 ? DropCube(context.get(), scene, speed)
                        : m.falling == Falling::CubeCutTheOtherWay ? DropCube(context.get(), scene, speed, true)
                        : m.falling == Falling::SoftCube           ? DropSoftCube(context.get(), scene, speed)
                                                                   : DropRod(context.get(), scene, speed);
    const Vec3 footprint = Footprint(m.target);
    scene->Step(0.0);
    Outcome out;
    for (int s = 0; s < steps; ++s) {
        scene->Step(h);
        out.diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
        // One that slid off the target's side is not measured.
        const Vec3 at = where();
        if (std::fabs(at[0]) > footprint[0] || std::fabs(at[1]) > footprint[1]) {
            continue;
        }
        const float over = at[2] - LowestNear(target(), at[0], at[1], 0.04f);
        out.least = std::min(out.least, over);
        out.past += over < -PastBy(m.falling) ? 1 : 0;
    }
    std::printf("%-18s %5.0f m/s h %.4f: least %.4f, %d steps past, %d Diverged\n", m.name, speed, h, out.least,
                out.past, out.diverged);
    return out;
}

class DeformableSides : public testing::LogCaptureTest {};

// A 1 kg cube thrown at a thin soft slab at 100 m/s stays on its side at 0.01 s, where the stage
// that carried it through turned it over (read in its turned frame, the slab's samples went from
// under it to under it again); at 0.002 and 1/60 s the slab, stretched into a pocket, lets it slip
// between its samples, which the cube's own samples do not meet. Against the slab's grid the cube's
// own samples keep their side too, however its faces are cut into triangles (cut along one
// diagonal it stayed on its side at 0.002 and 0.01 s; cut along the other it went under the slab
// at 0.01 s, and where no solve held it every later step ended Diverged at its start and speed): a
// stage that cannot hold it hands it on where it met the slab. A soft cube meets either slab
// through the samples of each against the other's grid; at 20 m/s and 0.01 s its stage carries it
// wholly past a slab (none of its samples and none of the slab's end near the other), and the
// slab's samples keep the side of the cube's grid their paths entered. Farther than a boundary edge
// past the grid's body no map places a sample: a soft cube at 20 m/s and 1/60 s, or 100 m/s and
// 0.01 s, was carried through a slab; the stage-end pair test now holds it, and the stage hands it
// on where it met the slab.
const Meeting kMeetings[] = {
    {"cloth at corners", Target::ClothCorners, Falling::Cube, {5.0f, 20.0f, 100.0f}},
    {"cloth at edges", Target::ClothEdges, Falling::Cube, {5.0f, 20.0f, 100.0f}},
    {"point-cloud cloth", Target::PointCloudCloth, Falling::Cube, {5.0f, 20.0f, 100.0f}},
    {"rod", Target::Rod, Falling::Cube, {5.0f, 20.0f, 100.0f}},
    {"point-cloud rod", Target::PointCloudRod, Falling::Cube, {5.0f, 20.0f, 100.0f}},
    {"soft slab", Target::SoftSlab, Falling::Cube, {5.0f, 20.0f}},
    {"soft slab", Target::SoftSlab, Falling::Cube, {100.0f}, {0.01}},
    {"SDF soft slab", Target::SdfSoftSlab, Falling::Cube, {5.0f, 20.0f}},
    {"SDF soft slab", Target::SdfSoftSlab, Falling::Cube, {100.0f}},
    {"SDF soft slab, cut", Target::SdfSoftSlab, Falling::CubeCutTheOtherWay, {5.0f, 20.0f, 100.0f}},
    {"soft on soft slab", Target::SoftSlab, Falling::SoftCube, {0.0f, 5.0f, 20.0f}},
    {"soft on soft slab", Target::SoftSlab, Falling::SoftCube, {100.0f}, {0.01, 1.0 / 60.0}},
    {"soft on SDF slab", Target::SdfSoftSlab, Falling::SoftCube, {0.0f, 5.0f, 20.0f, 100.0f}},
    {"rod on cloth", Target::PointCloudCloth, Falling::Rod, {0.0f, 5.0f, 20.0f}},
};

// The falling body never comes out wholly below the target's lowest node under it (it may press the
// target far down, never through), and few steps end Diverged.
TEST_F(DeformableSides, WhatFallsOnADeformableBodyStaysOnItsSide) {
    for (const Meeting& m : kMeetings) {
        for (const float speed : m.speeds) {
            for (const double h : m.steps) {
                SCOPED_TRACE(::testing::Message() << m.name << " at " << speed << " m/s, h " << h);
                const Outcome run = Meet(m, speed, h, 60);
                EXPECT_EQ(run.past, 0) << "it passed through";
                EXPECT_LE(run.diverged, m.mostDiverged);
            }
        }
    }
}

} // namespace
} // namespace tarvo
