// A body thrown at a thin static wall, or a robot driven into a thin plate, stays on its side of
// it: the samples a stage carries into the collider keep the side they came from, a stage that
// cannot hold them there is solved again with stiffer contacts, and one no stiffer solve holds ends
// Diverged, keeps its start (at its speed) and says so once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "rod/tarvo_rod.h"
#include "scene/tarvo_scene_impl.h"
#include "shell/shell_sheets.h"
#include "soft/tarvo_soft.h"
#include "testing/articulated_arm_params.h"
#include "testing/box_contact_scenes.h"
#include "testing/collider_names.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/rod_nodes.h"
#include "testing/soft_meshes.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

constexpr float kCube = 0.1f;
// The wall: x from 0 to kWall, 2 x 2 m across; a body that reaches past its middle would be pushed
// out through its far face.
constexpr float kWall = 0.01f;
constexpr float kMiddle = 0.5f * kWall;
constexpr double kStep = 0.01;
constexpr int kSteps = 30;
constexpr int kDiverged = int(ConvergenceStatus::Diverged);

entt::entity EntityOf(Actor* actor) { return static_cast<entt::entity>(actor->GetHandle().GetEntityValue()); }
Registry& Reg(Scene* scene) { return static_cast<SceneImpl*>(scene)->GetRegistry(); }

// Gravity off, default settings otherwise, and the static wall named "wall", 2 m high, along y from
// `fromY` to `toY`.
Scene* WallScene(Context* context, ColliderType collider, float fromY = -1.0f, float toY = 1.0f) {
    Scene* scene = context->CreateScene("thin wall");
    scene->SetGravity({0.0f, 0.0f, 0.0f});
    Error error;
    RigidActorParams wall;
    wall.name = "wall";
    wall.isStatic = true;
    wall.shape = testing::BoxSurfaceShape(context, {0.0f, fromY, -1.0f}, {kWall, toY - fromY, 2.0f}, error);
    wall.colliderType = collider;
    scene->CreateRigidActor(wall, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

class ThinWall : public testing::LogCaptureTest {};

// What a run of a body thrown at the wall did: the farthest its leading point reached along x over
// the steps, where it ended, the Diverged steps (and the most of them in a row) and its last pose
// (for comparing worker counts).
struct Throw {
    float farthest = -1e9f;
    float end = 0.0f;
    int diverged = 0;
    int divergedInARow = 0;
    TransformRT last;
    // Steps that ended with the body short of the wall (its leading point 2 cm or more before it,
    // never nearer before) and its speed along x changed.
    int slowedInTheAir = 0;
    // The body's world box after the last step, and the box of its nodes (an empty box for a
    // rigid body).
    Aabb box;
    Aabb nodeBox;
};

constexpr float kShortOfTheWall = -0.02f;

// A step that ends Diverged hands on the body where its way first met the wall, at its speed along
// the wall: its leading point at the wall's face (3 mm past it for a rod's end node, 2.1 mm ahead of
// its last sample) and nothing of its speed into the wall; the Diverged steps in a row are counted.
void CheckDivergedStep(Throw& out, int step, int& inARow, float speedIntoTheWall, float speed) {
    ++inARow;
    out.divergedInARow = std::max(out.divergedInARow, inARow);
    EXPECT_GT(out.end, kShortOfTheWall) << "step " << step;
    EXPECT_LT(out.end, 0.003f) << "step " << step;
    EXPECT_LE(std::fabs(speedIntoTheWall), 1e-3f * speed) << "step " << step;
}

// Counts a step that left the body short of the wall at another speed than it was thrown at.
void CountSlowedInTheAir(Throw& out, float speed, float velocity) {
    if (out.farthest < kShortOfTheWall && !(std::fabs(velocity - speed) <= 1e-4f * speed)) {
        ++out.slowedInTheAir;
    }
}

// A 0.1 m, 1 kg triangle-mesh cube centred at x = `from` at `speed` along x.
Actor* AddThrownCube(Context* context, Scene* scene, float speed, float from) {
    Error error;
    RigidActorParams params;
    params.name = "cube";
    params.shape = testing::CentredCube(context, error);
    params.mass = 1.0f;
    params.worldFromLocal.translation = {from, 0.0f, 0.0f};
    params.linearVelocity = Vec3{speed, 0.0f, 0.0f};
    Actor* cube = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return cube;
}

// The cube thrown at the wall; its leading point is its front face.
Throw ThrowCube(int workers, ColliderType collider, float speed, float from = -0.3f) {
    testing::ContextPtr context(CreateContext(workers));
    Scene* scene = WallScene(context.get(), collider);
    Actor* cube = AddThrownCube(context.get(), scene, speed, from);
    const float h = 0.5f * kCube;
    Error error;
    Throw out;
    out.last = cube->GetCenterOfMassTransform(error);
    int inARow = 0;
    for (int s = 0; s < kSteps; ++s) {
        scene->Step(kStep);
        const bool diverged = scene->GetSolverStats().worstConvergenceStatus == kDiverged;
        out.diverged += diverged ? 1 : 0;
        out.last = cube->GetCenterOfMassTransform(error);
        out.end = out.last.translation[0] + h;
        out.farthest = std::max(out.farthest, out.end);
        const float velocity = cube->GetLinearVelocity(error)[0];
        CountSlowedInTheAir(out, speed, velocity);
        if (diverged) {
            CheckDivergedStep(out, s, inARow, velocity, speed);
        } else {
            inARow = 0;
        }
    }
    return out;
}

// The body's nodes in the world, three floats each, from its local node positions.
std::vector<float> WorldNodes(Scene* scene, Actor* body, Span<const float> local) {
    const TransformRT& worldFromLocal = Reg(scene).get<CRootTransform>(EntityOf(body)).worldFromLocal;
    std::vector<float> out;
    out.reserve(local.size());
    for (size_t i = 0; i + 2 < local.size(); i += 3) {
        const Vec3 p = worldFromLocal.TransformPoint({local[i], local[i + 1], local[i + 2]});
        out.insert(out.end(), {p[0], p[1], p[2]});
    }
    return out;
}

Aabb BoxOf(const std::vector<float>& nodes) {
    Aabb box;
    for (int k = 0; k < 3; ++k) {
        box.min[k] = 1e30f;
        box.max[k] = -1e30f;
    }
    for (size_t i = 0; i + 2 < nodes.size(); i += 3) {
        for (int k = 0; k < 3; ++k) {
            box.min[k] = std::min(box.min[k], nodes[i + size_t(k)]);
            box.max[k] = std::max(box.max[k], nodes[i + size_t(k)]);
        }
    }
    return box;
}

// Steps a body of nodes thrown along x at `speed` (`nodes` gives its nodes in the world, `speeds`
// its nodes' speeds along x); its leading point is its foremost node. After a Diverged step the
// body stands at the wall (CheckDivergedStep, its nodes' mean speed into it taken off) and the world
// box is the one of its nodes there.
template <typename Nodes, typename Speeds>
Throw StepThrownNodes(Scene* scene, Actor* body, float speed, const Nodes& nodes, const Speeds& speeds) {
    Error error;
    Throw out;
    // Node positions are read after a step.
    std::vector<float> before;
    int inARow = 0;
    for (int s = 0; s < kSteps; ++s) {
        scene->Step(kStep);
        const bool diverged = scene->GetSolverStats().worstConvergenceStatus == kDiverged;
        out.diverged += diverged ? 1 : 0;
        const std::vector<float> now = nodes();
        out.nodeBox = BoxOf(now);
        out.box = body->GetAabbWorld(error);
        out.end = out.nodeBox.max[0];
        out.farthest = std::max(out.farthest, out.end);
        if (!before.empty()) {
            CountSlowedInTheAir(out, speed, float(double(out.end - BoxOf(before).max[0]) / kStep));
        }
        if (!diverged) {
            inARow = 0;
        } else {
            const std::vector<float> along = speeds();
            double mean = 0.0;
            for (const float v : along) {
                mean += double(v) / double(along.size());
            }
            CheckDivergedStep(out, s, inARow, float(mean), speed);
            for (int k = 0; k < 3; ++k) {
                // The box pads the nodes by at most the collider's reach.
                EXPECT_LE(out.box.min[k], out.nodeBox.min[k] + 1e-5f) << "step " << s;
                EXPECT_GE(out.box.max[k], out.nodeBox.max[k] - 1e-5f) << "step " << s;
                EXPECT_LT(out.nodeBox.min[k] - out.box.min[k], 0.01f) << "step " << s;
                EXPECT_LT(out.box.max[k] - out.nodeBox.max[k], 0.01f) << "step " << s;
            }
        }
        before = now;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// The entries of a velocity slice `stride` apart from the first: each node's along x.
template <typename Slice> std::vector<float> AlongX(const Slice& slice, int32_t stride) {
    std::vector<float> out;
    for (int32_t i = 0; i < slice.Size(); i += stride) {
        out.push_back(slice.Data()[i]);
    }
    return out;
}

// A body of nodes thrown at the wall, in its scene: how to read its nodes in the world (three floats
// a node) and their speeds along x.
struct ThrownNodes {
    testing::ContextPtr context;
    Scene* scene = nullptr;
    Actor* body = nullptr;
    std::function<std::vector<float>()> nodes;
    std::function<std::vector<float>()> speeds;
};

// The wall's scene on `workers` workers, the body not yet made.
ThrownNodes ThrownInAWallScene(int workers, ColliderType collider) {
    ThrownNodes out{testing::ContextPtr(CreateContext(workers))};
    out.scene = WallScene(out.context.get(), collider);
    return out;
}

Throw StepThrown(const ThrownNodes& thrown, float speed) {
    return StepThrownNodes(thrown.scene, thrown.body, speed, thrown.nodes, thrown.speeds);
}

// A soft body's or a shell's nodes and speeds, which they give alike, its node positions queried.
void ReadSoftNodes(ThrownNodes& thrown, Error& error) {
    thrown.body->RegisterQuery(QueryType::NodePositions, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Scene* scene = thrown.scene;
    Actor* body = thrown.body;
    thrown.nodes = [scene, body] {
        Error read;
        return WorldNodes(scene, body, body->GetNodePositions(read));
    };
    thrown.speeds = [scene, body] { return AlongX(Reg(scene).get<soft::SoftVelocity>(EntityOf(body)), 3); };
}

// A 0.1 m, 1 kg soft cube (default material) centred at x = `from` at `speed`.
ThrownNodes MakeThrownSoftCube(int workers, ColliderType collider, float speed, float from) {
    ThrownNodes out = ThrownInAWallScene(workers, collider);
    Error error;
    const testing::TetMesh mesh = testing::SixTetBlock(2, 2, 2, {kCube, kCube, kCube});
    SoftActorParams params;
    params.name = "soft";
    params.shape = out.context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.density = 1.0f / (kCube * kCube * kCube);
    params.worldFromLocal.translation = {from - 0.5f * kCube, -0.5f * kCube, -0.5f * kCube};
    out.body = experimental::CreateSoftActor(out.scene, params, {}, error);
    EXPECT_NE(out.body, nullptr) << error.GetMessage();
    out.body->SetVelocity({speed, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    ReadSoftNodes(out, error);
    return out;
}

// A 0.3 m cloth of 11 x 11 nodes (the drape's sheet, undamped) facing the wall from x = `from` at
// `speed`.
ThrownNodes MakeThrownCloth(int workers, ColliderType collider, float speed, float from) {
    ThrownNodes out = ThrownInAWallScene(workers, collider);
    Error error;
    // The sheet in the plane z = from, turned to x = from.
    const testing::SquareSheet turned = testing::MakeSquareSheet(11, 0.3f, from);
    testing::SquareSheet sheet = turned;
    for (size_t i = 0; i + 2 < turned.nodes.size(); i += 3) {
        sheet.nodes[i + 0] = turned.nodes[i + 2];
        sheet.nodes[i + 1] = turned.nodes[i + 0];
        sheet.nodes[i + 2] = turned.nodes[i + 1];
    }
    experimental::ShellActorParams params = testing::DrapeSheetParams(out.context.get(), sheet, error);
    params.name = "cloth";
    params.hasGravity = false;
    params.material.massDampingCoefficient = 0.0f;
    out.body = experimental::CreateShellActor(out.scene, params, error);
    EXPECT_NE(out.body, nullptr) << error.GetMessage();
    std::vector<float> along(sheet.nodes.size(), 0.0f);
    for (size_t i = 0; i < along.size(); i += 3) {
        along[i] = speed;
    }
    out.body->SetNodeVelocitiesLocal(Span<const float>(along.data(), along.size()), error);
    ReadSoftNodes(out, error);
    return out;
}

// A 0.2 m rod (undamped) along x ending at x = `from`, in 1 cm segments with two contact samples
// each, moving end first at `speed`; its leading point is its end node (2.1 mm ahead of its last
// sample).
ThrownNodes MakeThrownRod(int workers, ColliderType collider, float speed, float from) {
    ThrownNodes out = ThrownInAWallScene(workers, collider);
    Error error;
    std::vector<Vec3> nodes;
    for (int i = 0; i <= 20; ++i) {
        nodes.push_back({from - 0.2f + 0.01f * float(i), 0.0f, 0.0f});
    }
    experimental::RodActorParams params = testing::DrapeRod(out.context.get(), nodes, error);
    params.hasGravity = false;
    params.material.massDampingCoefficient = 0.0f;
    Actor* rod = experimental::CreateRodActor(out.scene, params, error);
    EXPECT_NE(rod, nullptr) << error.GetMessage();
    out.body = rod;
    Scene* scene = out.scene;
    Registry& reg = Reg(scene);
    const entt::entity e = EntityOf(rod);
    // Every node at the speed, its twist at rest (four entries a node).
    for (auto* velocity : {&reg.get<rod::RodVelocity>(e).value, &reg.get<rod::RodPreviousVelocity>(e).value}) {
        for (int32_t i = 0; i < velocity->Rows(); i += 4) {
            velocity->Data()[i] = speed;
        }
    }
    out.nodes = [scene, rod, &reg, e] {
        const std::vector<float> local = testing::RodNodesLocal(reg, e);
        return WorldNodes(scene, rod, Span<const float>(local.data(), local.size()));
    };
    out.speeds = [&reg, e] { return AlongX(reg.get<rod::RodVelocity>(e), 4); };
    return out;
}

// A throw of the body of nodes `make` makes, from x = `from`, stepped (StepThrown).
template <ThrownNodes (*make)(int, ColliderType, float, float)>
Throw ThrowMade(int workers, ColliderType collider, float speed, float from) {
    return StepThrown(make(workers, collider, speed, from), speed);
}
constexpr auto ThrowSoftCube = ThrowMade<MakeThrownSoftCube>;
constexpr auto ThrowCloth = ThrowMade<MakeThrownCloth>;
constexpr auto ThrowRod = ThrowMade<MakeThrownRod>;

// A cube at 2 to 300 m/s stops at the wall and stays on its side, whatever the wall's collider (it
// went through from 5 m/s, every step Converged, the default SDF wall too, and from 65 m/s its first
// step ended Diverged and it stood still where it was thrown from): it keeps its speed until it meets the wall, reaches no further than the wall's
// middle and ends before it, no step Diverged, the same on 0 and 3 workers.
TEST_F(ThinWall, ACubeThrownAtItStaysOnItsSide) {
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Mesh, ColliderType::Box}) {
        for (const float speed : {2.0f, 5.0f, 10.0f, 20.0f, 50.0f, 65.0f, 100.0f, 200.0f, 300.0f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " wall, " << speed << " m/s");
            const int warned = CountMessagesWith("Actor 'cube' would have passed through 'wall'");
            const Throw alone = ThrowCube(0, collider, speed);
            const Throw shared = ThrowCube(3, collider, speed);
            std::printf("cube at %5.0f m/s, %s wall: front face at most %.4f m, ends at %.4f m, %d Diverged\n", speed,
                        testing::ColliderName(collider), alone.farthest, alone.end, alone.diverged);
            EXPECT_LT(alone.farthest, kMiddle);
            EXPECT_LT(alone.end, 0.0f);
            EXPECT_GT(alone.farthest, -0.005f);
            if (speed >= 65.0f) {
                EXPECT_GT(alone.end, -0.07f);
            }
            EXPECT_EQ(alone.slowedInTheAir, 0);
            EXPECT_EQ(alone.diverged, 0);
            EXPECT_EQ(CountMessagesWith("Actor 'cube' would have passed through 'wall'") - warned, 0);
            EXPECT_EQ(shared.last, alone.last);
            EXPECT_EQ(shared.diverged, alone.diverged);
        }
    }
}

// A soft cube, a rod's end and a cloth at 5 to 100 m/s hold against the wall, the default SDF one
// too (the soft cube went through at 20 m/s) and keep their speed until they meet it; the rod's end node, ahead of its
// last contact sample, stays short of the far face. A Diverged step leaves the body where it met the wall (a cloth's
// nodes went back to where it was made, at rest, a soft cube to its rest shape, and later every node stood where its
// step began) and the body's box around its nodes.
TEST_F(ThinWall, ASoftCubeARodsEndAndAClothThrownAtItStayOnTheirSide) {
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Mesh, ColliderType::Box}) {
        for (const float speed : {5.0f, 20.0f, 100.0f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " wall, " << speed << " m/s");
            for (const int workers : {0, 3}) {
                const Throw soft = ThrowSoftCube(workers, collider, speed, -0.3f);
                const Throw rod = ThrowRod(workers, collider, speed, -0.3f);
                const Throw cloth = ThrowCloth(workers, collider, speed, -0.3f);
                std::printf("%d workers, %s wall, %3.0f m/s: soft cube at most %.4f m, ends %.4f m, %d Diverged; rod "
                            "end at most %.4f m, ends %.4f m, %d Diverged; cloth at most %.4f, ends %.4f, %d "
                            "Diverged\n",
                            workers, testing::ColliderName(collider), speed, soft.farthest, soft.end, soft.diverged,
                            rod.farthest, rod.end, rod.diverged, cloth.farthest, cloth.end, cloth.diverged);
                for (const Throw* body : {&soft, &rod, &cloth}) {
                    EXPECT_LT(body->end, kMiddle);
                    EXPECT_LT(body->farthest, kWall);
                    EXPECT_GT(body->farthest, -0.005f);
                    EXPECT_EQ(body->slowedInTheAir, 0);
                    // At 100 m/s the cloth's own solve cannot hold it at the wall: that step ends
                    // Diverged with the cloth where it met the wall (it stood still where it was
                    // thrown from, every step Diverged).
                    EXPECT_LE(body->diverged, body == &cloth && speed > 20.0f ? 1 : 0);
                }
                EXPECT_LT(soft.farthest, kMiddle);
                EXPECT_LT(cloth.farthest, kMiddle);
            }
        }
    }
}

// A cube at 2,000 m/s, and from farther off a soft cube at 150 m/s and a rod at 100 m/s after a
// step of free flight, reach steps no stiffer contact holds, and a cloth one its solve cannot;
// those steps end Diverged and hand on the body where its way first met the wall, with its speed
// into the wall taken off (CheckDivergedStep), and say so once. They kept their start at their
// speed instead, and every later step met the same stage again: each ended Diverged and the body
// stood still in the air for the rest of the run.
TEST_F(ThinWall, ADivergedStepHandsOnEveryKindWhereItMetTheWall) {
    struct Case {
        const char* body;
        float from;
        float speed;
        Throw (*thrower)(int, ColliderType, float, float);
        // Whether no stiffer contact held it (said as a passing), rather than its own solve.
        bool passing;
    };
    const Case cases[] = {{"cube", -0.3f, 2000.0f, ThrowCube, true},
                          {"soft cube", -1.6f, 150.0f, ThrowSoftCube, true},
                          {"rod", -1.6f, 100.0f, ThrowRod, true},
                          {"cloth", -1.2f, 100.0f, ThrowCloth, false}};
    constexpr const char* kHandedOn = "where they first touched what they met";
    for (const ColliderType collider : {ColliderType::Mesh, ColliderType::Box}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.body << ", " << testing::ColliderName(collider) << " wall");
            const int passed = CountMessagesWith("would have passed through 'wall'");
            const int handedOn = CountMessagesWith(kHandedOn);
            const Throw alone = c.thrower(0, collider, c.speed, c.from);
            const Throw shared = c.thrower(3, collider, c.speed, c.from);
            EXPECT_EQ(CountMessagesWith("would have passed through 'wall'") - passed, c.passing ? 2 : 0);
            EXPECT_EQ(CountMessagesWith(kHandedOn) - handedOn, 2);
            std::printf("%s from %.1f m at %.0f m/s, %s wall: at most %.4f m, ends %.4f m, %d Diverged\n", c.body,
                        c.from, c.speed, testing::ColliderName(collider), alone.farthest, alone.end, alone.diverged);
            EXPECT_GT(alone.diverged, 0);
            EXPECT_LE(alone.divergedInARow, 2);
            EXPECT_LT(alone.farthest, kMiddle);
            // At the wall at the end, short of it by less than it sprang back.
            EXPECT_GT(alone.end, -0.07f);
            EXPECT_EQ(shared.end, alone.end);
            EXPECT_EQ(shared.diverged, alone.diverged);
        }
    }
}

// A cube falling onto a plane at 100 to 1,000 m/s from 1 m above it stops on it in its first step
// and comes to rest on it, never a centimetre into it (at 1,000 m/s its impact presses 1.3 cm, a
// plane having no far side to pass), no step Diverged.
TEST_F(ThinWall, ACubeDroppedFastOnAPlaneStaysAboveIt) {
    struct Drop {
        float speed;
        float deepest;
    };
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Mesh, ColliderType::Box}) {
        for (const auto [speed, deepest] : {Drop{100.0f, 0.01f}, Drop{300.0f, 0.01f}, Drop{1000.0f, 0.02f}}) {
            SCOPED_TRACE(::testing::Message() << int(collider) << " cube collider, " << speed << " m/s");
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = context->CreateScene("plane");
            scene->SetGravity({0.0f, 0.0f, -9.81f});
            Error error;
            RigidActorParams floor;
            floor.name = "floor";
            floor.isStatic = true;
            floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
            scene->CreateRigidActor(floor, error);
            RigidActorParams params;
            params.name = "cube";
            const float h = 0.5f * kCube;
            params.shape = testing::CentredCube(context.get(), error);
            params.colliderType = collider;
            params.mass = 1.0f;
            params.worldFromLocal.translation = {0.0f, 0.0f, 1.0f + h};
            params.linearVelocity = Vec3{0.0f, 0.0f, -speed};
            Actor* cube = scene->CreateRigidActor(params, error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            float lowest = 1e9f;
            float bottom = 0.0f;
            int diverged = 0;
            for (int s = 0; s < kSteps; ++s) {
                scene->Step(kStep);
                diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
                bottom = cube->GetCenterOfMassTransform(error).translation[2] - h;
                lowest = std::min(lowest, bottom);
            }
            std::printf(
                "cube collider %d onto the plane at %.0f m/s: bottom at least %.4f m, ends %.4f m, %d Diverged\n",
                int(collider), speed, lowest, bottom, diverged);
            EXPECT_GT(lowest, -deepest);
            EXPECT_NEAR(bottom, 0.0f, 1e-3f);
            EXPECT_EQ(diverged, 0);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        }
    }
}

// An eight-link arm on a hard root 6 cm over a 1 cm plate (its links' undersides 5 cm over it),
// its pose controller {1e5, 100, -1} driving every joint to +0.5 rad, curls into the plate. Its
// first Newton step carried the links through it, and the plate pressed 3 cm deep holds no more
// than the controller pushes: each step ended Diverged and the arm stood 5 cm over the plate. The
// stages that would leave a link past the plate are solved again with its contacts stiffer, and
// the links' contacts carry what the controller's torques press them with: the arm presses on the
// plate (the default collider too), its tip's edge at most a few millimetres into its top (it
// went 6.5 mm into the box plate with the links' own weights), its links over it, and curls on
// where it is free; no step ends Diverged.
// The eight-link arm of rods on a hard root 6 cm over a plate 1 cm thick, or `thickness` (the
// collider given), under gravity, its pose controller {1e5, 100, -1} driving every joint to +0.5
// rad.
Actor* ArmOverAPlate(Context* context, Scene* scene, ColliderType collider, float thickness = kWall) {
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    RigidActorParams plate;
    plate.name = "plate";
    plate.isStatic = true;
    plate.shape = testing::BoxSurfaceShape(context, {-1.0f, -1.0f, -thickness}, {2.0f, 2.0f, thickness}, error);
    plate.colliderType = collider;
    scene->CreateRigidActor(plate, error);
    const ShapeHandle rod = testing::BoxSurfaceShape(context, {0.0f, -0.01f, -0.01f}, {0.1f, 0.02f, 0.02f}, error);
    ArticulatedActorParams params = testing::AlternatingRevoluteChain(8, 0.1f, 1e-3f);
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.06f};
    params.name = "arm";
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = rod;
    }
    Actor* arm = scene->CreateArticulatedActor(params, error);
    EXPECT_NE(arm, nullptr) << error.GetMessage();
    if (arm == nullptr) {
        return nullptr;
    }
    PoseControllerParams gains;
    gains.jointTracking.push_back({1e5f, 100.0f, -1.0f});
    arm->AddPoseController(gains, error);
    const std::vector<float> target(size_t(arm->GetNumDofs()), 0.5f);
    arm->SetArticulatedTargetPose(Span<const float>(target.data(), target.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return arm;
}

TEST_F(ThinWall, ARobotDrivenIntoAThinPlatePressesOnIt) {
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Box, ColliderType::Mesh}) {
        for (const int workers : {0, 3}) {
            SCOPED_TRACE(::testing::Message()
                         << testing::ColliderName(collider) << " plate, " << workers << " workers");
            testing::ContextPtr context(CreateContext(workers));
            Scene* scene = context->CreateScene("plate");
            Actor* arm = ArmOverAPlate(context.get(), scene, collider);
            ASSERT_NE(arm, nullptr);
            Error error;
            const int warned = CountMessagesWith("would have passed through 'plate'");
            Registry& reg = Reg(scene);
            const Span<const ActorHandle> nested = arm->GetNestedLinkActors(error);
            const std::vector<ActorHandle> links(nested.begin(), nested.end());
            ASSERT_EQ(links.size(), 8u);
            const auto placement = [&](ActorHandle link) -> const TransformRT& {
                return reg.get<CRootTransform>(static_cast<entt::entity>(link.GetEntityValue())).worldFromLocal;
            };
            const Vec3 tipAtStart = placement(links.back()).translation;
            float lowestSample = 1e9f;
            float lowestLink = 1e9f;
            float lowestAtEnd = 1e9f;
            int diverged = 0;
            int sampled = 0;
            for (int s = 0; s < 50; ++s) {
                scene->Step(kStep);
                diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
                lowestAtEnd = 1e9f;
                for (const ActorHandle link : links) {
                    const entt::entity e = static_cast<entt::entity>(link.GetEntityValue());
                    // The root link, welded to the world, has no contact of its own.
                    const auto* samples = reg.try_get<CContactSamples<TimeStep::Current>>(e);
                    if (samples == nullptr) {
                        continue;
                    }
                    ++sampled;
                    const TransformRT& at = placement(link);
                    lowestLink = std::min(lowestLink, at.TransformPoint({0.05f, 0.0f, 0.0f})[2]);
                    for (const Vec3& p : samples->positions) {
                        lowestAtEnd = std::min(lowestAtEnd, at.TransformPoint(p)[2]);
                    }
                }
                lowestSample = std::min(lowestSample, lowestAtEnd);
            }
            const Vec3 tip = placement(links.back()).translation;
            const float tipMotion = std::sqrt((tip[0] - tipAtStart[0]) * (tip[0] - tipAtStart[0]) +
                                              (tip[1] - tipAtStart[1]) * (tip[1] - tipAtStart[1]) +
                                              (tip[2] - tipAtStart[2]) * (tip[2] - tipAtStart[2]));
            std::printf("%s plate, %d workers: the arm's lowest sample %.4f m (%.4f m at the end), its lowest link "
                        "middle %.4f m, its tip moved %.3f m, %d of 50 steps Diverged\n",
                        testing::ColliderName(collider), workers, lowestSample, lowestAtEnd, lowestLink, tipMotion,
                        diverged);
            EXPECT_EQ(sampled, 50 * 7);
            // The contacts carry what the controller's torques press the links with: the tip's
            // edge presses the plate's top a few millimetres at most, never near its middle.
            EXPECT_GT(lowestSample, -0.004f);
            EXPECT_GT(lowestAtEnd, -0.0025f);
            EXPECT_GT(lowestLink, 0.0f);
            EXPECT_LT(lowestAtEnd, 0.01f);
            EXPECT_GT(tipMotion, 0.05f);
            EXPECT_EQ(diverged, 0);
            EXPECT_EQ(CountMessagesWith("would have passed through 'plate'") - warned, 0);
            EXPECT_TRUE(Texts(LogChannel::Error).empty());
        }
    }
}

// The stages solved again stiffer (the arm pressed into the plate, the cube at 65 m/s) and those
// that hand on where the cube met the wall (at 2,000 m/s) repeat bit for bit after a restore:
// nothing of the stiffening or of the search for the first contact outlives its stage.
TEST_F(ThinWall, StiffenedAndKeptStagesRepeatAfterARestore) {
    struct Case {
        const char* name;
        std::function<Scene*(Context*)> make;
    };
    const auto cube = [](float speed) {
        return [speed](Context* context) {
            Scene* scene = WallScene(context, ColliderType::Mesh);
            AddThrownCube(context, scene, speed, -0.3f);
            return scene;
        };
    };
    const Case cases[] = {{"arm",
                           [](Context* context) {
                               Scene* scene = context->CreateScene("plate");
                               ArmOverAPlate(context, scene, ColliderType::Mesh);
                               return scene;
                           }},
                          {"cube at 65 m/s", cube(65.0f)},
                          {"cube at 2000 m/s", cube(2000.0f)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = c.make(context.get());
        Registry& reg = Reg(scene);
        // Every root transform of the scene, in entity order.
        const auto poses = [&reg] {
            std::vector<TransformRT> out;
            for (const entt::entity e : reg.view<CRootTransform>()) {
                out.push_back(reg.get<CRootTransform>(e).worldFromLocal);
            }
            return out;
        };
        Error error;
        scene->Step(kStep);
        const StateHandle captured = scene->CaptureState(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        std::vector<std::vector<TransformRT>> first;
        for (int s = 0; s < 10; ++s) {
            scene->Step(kStep);
            first.push_back(poses());
        }
        scene->RestoreState(captured, true, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (int s = 0; s < 10; ++s) {
            scene->Step(kStep);
            EXPECT_EQ(poses(), first[size_t(s)]) << "step " << s;
        }
    }
}

// The penalty ramp's r r' at signed distance d (force per unit stiffness and area): zero beyond
// `threshold`, smoothed over a band of half-width h about threshold - h, linear past it.
double RampForce(double d, double threshold, double h) {
    const double x = (threshold - h) - d;
    if (x < -h) {
        return 0.0;
    }
    if (x > h) {
        return x;
    }
    const double t = x / h;
    const double r = 0.1875 * h + x * (0.5 + 0.375 * t - 0.0625 * t * t * t);
    const double dr = 0.5 + 0.75 * t - 0.25 * t * t * t;
    return r * dr;
}

// A cube thrown at 65 to 300 m/s meets the wall in a stage solved again with its contacts ten or
// more times as stiff; the contact forces read after that step are those of the contact the user
// set at the state the stiffer solve reached: each contact's normal force is the penalty law of
// the default contact at its distance (they were ten times it and more, the stiffness of the solve
// read back as the contact's own).
TEST_F(ThinWall, AStiffenedStageReportsTheForcesOfTheContactTheUserSet) {
    const ContactParams contact;
    for (const float speed : {65.0f, 100.0f, 300.0f}) {
        SCOPED_TRACE(::testing::Message() << speed << " m/s");
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = WallScene(context.get(), ColliderType::Mesh);
        Actor* cube = AddThrownCube(context.get(), scene, speed, -0.3f);
        Error error;
        cube->RegisterQuery(QueryType::ContactPoints, error);
        scene->Step(kStep);
        const Span<const QueryContactPoint> points = cube->GetContactPoints(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        int pressed = 0;
        for (const QueryContactPoint& p : points) {
            const double law =
                double(contact.penaltyCoefficient) * p.intWeight *
                RampForce(p.distance, contact.penaltyThresholdDefault, contact.penaltySmoothingHalfDistance);
            const double normal = std::fabs(double(p.force[0]) * p.normal[0] + double(p.force[1]) * p.normal[1] +
                                            double(p.force[2]) * p.normal[2]);
            if (law > 0.0 && normal > 0.0) {
                ++pressed;
                EXPECT_NEAR(normal / law, 1.0, 1e-3) << "sample " << p.sampleIndex << " at " << p.distance << " m";
            }
        }
        EXPECT_GT(pressed, 0);
    }
}

// A run as the table of throws reads it: each step whether it ended Diverged and where the body
// stood (its placements or its nodes, compared bit for bit), and whether it was ever wholly past
// what it was thrown at.
struct Track {
    std::vector<bool> diverged;
    std::vector<std::vector<float>> placements;
    bool past = false;
    // Whether some part of it ever stood beyond the wall's far face beside the wall.
    bool throughTheFarFace = false;
    int mostDivergedInARow = 0;
    int divergedSteps = 0;

    void Add(bool endedDiverged, std::vector<float> placement, bool whollyPast, bool beyondTheFarFace = false) {
        diverged.push_back(endedDiverged);
        placements.push_back(std::move(placement));
        past = past || whollyPast;
        throughTheFarFace = throughTheFarFace || beyondTheFarFace;
        divergedSteps += endedDiverged ? 1 : 0;
        int run = 0;
        for (auto at = diverged.rbegin(); at != diverged.rend() && *at; ++at) {
            ++run;
        }
        mostDivergedInARow = std::max(mostDivergedInARow, run);
    }
};

// What every row of the table holds to: at most two steps Diverged in a row, never wholly past the
// wall, and after a step that ends Diverged the next two each move the body.
void CheckTrack(const Track& track, int mostInARow = 2) {
    EXPECT_LE(track.mostDivergedInARow, mostInARow);
    EXPECT_FALSE(track.past);
    for (size_t s = 0; s + 2 < track.diverged.size(); ++s) {
        if (track.diverged[s]) {
            EXPECT_NE(track.placements[s + 1], track.placements[s]) << "step " << s + 1 << " after a Diverged one";
            EXPECT_NE(track.placements[s + 2], track.placements[s + 1]) << "step " << s + 2 << " after a Diverged one";
        }
    }
}

constexpr int kTableSteps = 60;

std::vector<float> Floats(const TransformRT& t) {
    return {t.translation[0], t.translation[1], t.translation[2], t.rotation.x,
            t.rotation.y,     t.rotation.z,     t.rotation.w};
}

// Where a cube is thrown at the wall: its centre `from` before the wall's face, the wall along y
// from -2 m to `toY`.
struct Aslant {
    float from = 0.3f;
    float toY = 200.0f;
};

// The foremost x of a 0.1 m cube's corners at the placement.
float ForemostCorner(const TransformRT& at) {
    float out = -1e30f;
    for (int corner = 0; corner < 8; ++corner) {
        const float h = 0.5f * kCube;
        const Vec3 p{corner & 1 ? h : -h, corner & 2 ? h : -h, corner & 4 ? h : -h};
        out = std::max(out, at.TransformPoint(p)[0]);
    }
    return out;
}

// A cube (the wall's collider, or the default for Auto) thrown at `speed`, at `degrees` to the
// wall's face (0: straight at it), from where `aslant` says.
Track ThrowCubeAslant(ColliderType collider, float speed, float degrees, const Aslant& aslant = {}) {
    testing::ContextPtr context(CreateContext(0));
    constexpr float kFromY = -2.0f;
    Scene* scene = WallScene(context.get(), collider, kFromY, aslant.toY);
    Error error;
    RigidActorParams params;
    params.name = "cube";
    params.shape = testing::CentredCube(context.get(), error);
    params.mass = 1.0f;
    params.colliderType = collider;
    params.worldFromLocal.translation = {-aslant.from, 0.0f, 0.0f};
    const float turn = degrees * float(M_PI) / 180.0f;
    params.linearVelocity =
        degrees == 0.0f ? Vec3{speed, 0.0f, 0.0f} : Vec3{speed * std::sin(turn), speed * std::cos(turn), 0.0f};
    Actor* cube = scene->CreateRigidActor(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Track track;
    for (int s = 0; s < kTableSteps && cube != nullptr; ++s) {
        scene->Step(kStep);
        const TransformRT at = cube->GetCenterOfMassTransform(error);
        const Aabb box = cube->GetAabbWorld(error);
        const bool besideTheWall = at.translation[1] > kFromY && at.translation[1] < aslant.toY;
        track.Add(scene->GetSolverStats().worstConvergenceStatus == kDiverged, Floats(at),
                  besideTheWall && box.min[0] > kWall, besideTheWall && ForemostCorner(at) > kWall);
    }
    std::printf("cube at %3.0f m/s, %2.0f degrees from %.1f m, %s wall to y %.0f m: %d Diverged, at most %d in a "
                "row%s\n",
                speed, degrees, aslant.from, testing::ColliderName(collider), aslant.toY, track.divergedSteps,
                track.mostDivergedInARow, track.throughTheFarFace ? ", through the far face" : "");
    return track;
}

// A stage that cannot hold a body hands on a state the next step can leave: it never stands still
// for more than a step while its velocity says it moves. A cube at 300 m/s at 10 degrees to the wall
// was handed on with its speed into the wall still in it, and every later step ended Diverged with
// the cube still, its velocity 295 m/s along the wall; at 30 degrees a stiffer solve that stopped at
// its cap threw it off the wall at 1,200 m/s.
TEST_F(ThinWall, ACubeThrownAtItNeverStandsStillAfterADivergedStep) {
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Box, ColliderType::Mesh}) {
        for (const float degrees : {0.0f, 10.0f, 30.0f}) {
            for (const float speed : {20.0f, 100.0f, 300.0f}) {
                SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " wall, " << speed << " m/s at "
                                                  << degrees << " degrees");
                CheckTrack(ThrowCubeAslant(collider, speed, degrees));
            }
        }
    }
}

// A cube grazing the wall at 100 m/s, 5 to 60 degrees off its face, from 0.1 to 1 m before it, on
// the 4 m wall (which it leaves past its end) and on the long one: it never reaches through the
// wall's far face, never two steps in a row end Diverged, and it moves after each that does.
TEST_F(ThinWall, ACubeGrazingItAtSpeedStaysOnItsSideAndMoves) {
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Box}) {
        for (const float toY : {2.0f, 200.0f}) {
            for (const float degrees : {5.0f, 10.0f, 20.0f, 30.0f, 45.0f, 60.0f}) {
                for (const float from : {0.1f, 0.3f, 1.0f}) {
                    SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " wall to y " << toY
                                                      << " m, " << degrees << " degrees from " << from << " m");
                    const Track track = ThrowCubeAslant(collider, 100.0f, degrees, {from, toY});
                    CheckTrack(track, 1);
                    EXPECT_FALSE(track.throughTheFarFace);
                }
            }
        }
    }
}

// The arm driven onto a plate 1 cm or 2 mm thick (the plate's collider given, the arm's links the
// default), tracked by its links' placements; past the plate where a link's sample lies below its
// underside. On the 2 mm plate its first stage swung the tip through the plate however stiff its
// contacts, and every step kept the arm's start at rest: it stood 5 cm over the plate for the whole
// run.
TEST_F(ThinWall, ARobotDrivenIntoAThinPlateNeverStandsStillAfterADivergedStep) {
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Box, ColliderType::Mesh}) {
        for (const float thickness : {0.01f, 0.002f}) {
            SCOPED_TRACE(::testing::Message() << testing::ColliderName(collider) << " plate " << thickness << " m");
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = context->CreateScene("plate");
            Actor* arm = ArmOverAPlate(context.get(), scene, collider, thickness);
            ASSERT_NE(arm, nullptr);
            Error error;
            const Span<const ActorHandle> nested = arm->GetNestedLinkActors(error);
            const std::vector<ActorHandle> links(nested.begin(), nested.end());
            Registry& reg = Reg(scene);
            Track track;
            for (int s = 0; s < kTableSteps; ++s) {
                scene->Step(kStep);
                std::vector<float> placements;
                float lowest = 1e9f;
                for (const ActorHandle link : links) {
                    const entt::entity e = static_cast<entt::entity>(link.GetEntityValue());
                    const TransformRT& at = reg.get<CRootTransform>(e).worldFromLocal;
                    const std::vector<float> floats = Floats(at);
                    placements.insert(placements.end(), floats.begin(), floats.end());
                    if (const auto* samples = reg.try_get<CContactSamples<TimeStep::Current>>(e)) {
                        for (const Vec3& p : samples->positions) {
                            lowest = std::min(lowest, at.TransformPoint(p)[2]);
                        }
                    }
                }
                track.Add(scene->GetSolverStats().worstConvergenceStatus == kDiverged, std::move(placements),
                          lowest < -thickness);
            }
            std::printf("arm onto the %s plate %.0f mm thick: %d Diverged, at most %d in a row\n",
                        testing::ColliderName(collider), thickness * 1e3f, track.divergedSteps,
                        track.mostDivergedInARow);
            CheckTrack(track);
        }
    }
}

// A soft cube, a rod and a cloth at 100 m/s, tracked by their nodes; past the wall where every node
// is beyond its far face. The cloth's own solve cannot hold it at the wall: it was kept at its start
// at its speed, every step Diverged.
TEST_F(ThinWall, BodiesOfNodesThrownAtItNeverStandStillAfterADivergedStep) {
    struct Kind {
        const char* name;
        ThrownNodes (*make)(int, ColliderType, float, float);
    };
    const Kind kinds[] = {{"soft cube", MakeThrownSoftCube}, {"rod", MakeThrownRod}, {"cloth", MakeThrownCloth}};
    constexpr float kSpeed = 100.0f;
    for (const ColliderType collider : {ColliderType::Auto, ColliderType::Box, ColliderType::Mesh}) {
        for (const Kind& kind : kinds) {
            SCOPED_TRACE(::testing::Message() << kind.name << ", " << testing::ColliderName(collider) << " wall");
            const ThrownNodes thrown = kind.make(0, collider, kSpeed, -0.3f);
            Track track;
            for (int s = 0; s < kTableSteps; ++s) {
                thrown.scene->Step(kStep);
                std::vector<float> nodes = thrown.nodes();
                const Aabb box = BoxOf(nodes);
                track.Add(thrown.scene->GetSolverStats().worstConvergenceStatus == kDiverged, nodes, box.min[0] > kWall,
                          box.max[0] > kWall);
            }
            std::printf("%s at %.0f m/s, %s wall: %d Diverged, at most %d in a row%s\n", kind.name, kSpeed,
                        testing::ColliderName(collider), track.divergedSteps, track.mostDivergedInARow,
                        track.throughTheFarFace ? ", through the far face" : "");
            // The soft cube's front nodes stood 1.1 cm past the far face, at rest.
            const bool soft = kind.make == MakeThrownSoftCube && collider != ColliderType::Mesh;
            CheckTrack(track, soft ? 1 : 2);
            if (soft) {
                EXPECT_FALSE(track.throughTheFarFace);
            }
        }
    }
}

} // namespace
} // namespace tarvo
