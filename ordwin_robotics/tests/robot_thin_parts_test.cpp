// A box dropped on a robot's link built from its URDF lands on it and rests there: the Panda held at
// its ready pose on a fixed base, its links' colliders as CreateBot gives them (the engine's default
// for a mesh), and a cube dropped onto the ridge along the back of its hand (2.6 cm high, its sides
// falling 45 degrees: the cube rests on it until it tips off, as a cube on a ridge does).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bot_test_models.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/box_surface_mesh.h"

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;

const fs::path kPanda = fs::path(TARVO_TEST_SOURCE_DIR) /
                        "ordwin_robotics/tests/data/real_robots/example-robot-data/robots/panda_description/urdf/"
                        "panda.urdf";

// The Panda's ready pose: the arm bent so that its hand points straight down, fingers open.
const std::map<std::string, float> kReadyPose = {
    {"panda_joint1", 0.0f},      {"panda_joint2", -0.785398f}, {"panda_joint3", 0.0f},
    {"panda_joint4", -2.356194f}, {"panda_joint5", 0.0f},       {"panda_joint6", 1.570796f},
    {"panda_joint7", 0.785398f}, {"panda_finger_joint1", 0.04f}, {"panda_finger_joint2", 0.04f}};

struct Landing {
    tarvo::NdArray<float, 3> rest{};
    // The cube's centre 0.2 s after it was dropped (landed, not yet tipped), and its speed then.
    tarvo::NdArray<float, 3> landed{};
    float speed = 0.0f;
    int diverged = 0;
};

// A cube of `size` and `mass` dropped from `drop` above the ridge along the back of the hand (at the
// ready pose the hand's z axis points down; its mesh's ridge runs along its y axis at x = 0, z =
// -2.58 cm), stepped for 0.2 s with the arm held.
Landing DropOnTheHand(float size, float mass, float drop, double step) {
    Landing out;
    tarvo::Context* context = tarvo::CreateContext(0);
    std::unique_ptr<RoboticsContext> bots = CreateRoboticsContext();
    tarvo::Scene* scene = context->CreateScene("panda");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    UrdfMeshReferences meshes;
    BotPrefab prefab = LoadBotPrefabFromUrdfFile(kPanda.string(), meshes, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t dof = 0; dof < prefab.dofJointIndices.size() && dof < prefab.defaultPose.size(); ++dof) {
        const auto it = kReadyPose.find(prefab.joints[size_t(prefab.dofJointIndices[dof])].name);
        EXPECT_NE(it, kReadyPose.end());
        if (it != kReadyPose.end()) {
            prefab.defaultPose[dof] = it->second;
        }
    }
    FileBotLoader loader;
    std::unique_ptr<Bot> bot = error.IsOK() ? bots->CreateBot(*scene, prefab, loader, error) : nullptr;
    EXPECT_NE(bot, nullptr) << error.GetMessage();
    if (bot == nullptr) {
        DestroyRoboticsContext(bots);
        tarvo::DestroyContext(context);
        return out;
    }
    const BotPrefab& built = bot->GetBotPrefab();
    const ControllerHandle handle =
        bots->CreateController(kTarvoArticulatedPoseControllerType, built, bot->GetArticulatedActor(), "hold", error);
    auto* controller = bots->GetController<ControllerTarvoArticulatedPose>(handle);
    EXPECT_NE(controller, nullptr);
    if (controller != nullptr) {
        controller->SetParams(HoldingGains(built), error);
        controller->Initialize(true, error);
    }
    const int hand = FindLinkIndexByName(built, "panda_hand");
    const tarvo::DynamicArray<tarvo::TransformRT> placed = ComputeLinkTransformsFromPose(
        built, tarvo::Span<const float>(built.defaultPose.data(), built.defaultPose.size()), 1, hand, error);
    EXPECT_TRUE(error.IsOK() && placed.size() == 1) << error.GetMessage();
    const tarvo::NdArray<float, 3> top = placed[0].TransformPoint({0.0f, -0.075f, -0.0258f});
    out.rest = {top[0], top[1], top[2] + 0.5f * size};

    const BoxSurfaceMesh cube = MakeBoxSurfaceMesh({-0.5f * size, -0.5f * size, -0.5f * size},
                                                   {0.5f * size, 0.5f * size, 0.5f * size});
    tarvo::RigidActorParams params;
    params.name = "cube";
    params.shape = context->CreateTriMeshShape(
        tarvo::Span<const float>(cube.coordinates.data(), cube.coordinates.size()),
        tarvo::Span<const int>(cube.triangles.data(), cube.triangles.size()), error);
    params.mass = mass;
    params.worldFromLocal.translation = {top[0], top[1], top[2] + drop + 0.5f * size};
    tarvo::Actor* body = scene->CreateRigidActor(params, error);
    EXPECT_NE(body, nullptr) << error.GetMessage();

    ControllerTarvoArticulatedPoseTarget target;
    target.jointPositions = built.defaultPose;
    const int steps = int(std::lround(0.2 / step));
    const int landed = int(std::lround(0.2 / step));
    for (int s = 1; s <= steps && body != nullptr && error.IsOK(); ++s) {
        if (controller != nullptr) {
            controller->ComputeOutput({}, target, error);
        }
        scene->Step(step);
        out.diverged +=
            scene->GetSolverStats().worstConvergenceStatus == int32_t(tarvo::ConvergenceStatus::Diverged) ? 1 : 0;
        if (s == landed) {
            out.landed = body->GetCenterOfMassTransform(error).translation;
            const tarvo::NdArray<float, 3> v = body->GetLinearVelocity(error);
            out.speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    bots->DestroyController(handle);
    bots->DestroyBot(*scene, bot);
    DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
    return out;
}

// A 3 cm cube, light and heavy, dropped 2 cm onto the held hand's ridge at the studio's steps: 0.2
// s later it rests on the ridge (its centre within 3 mm of half its size above it, nearly still,
// above the ridge), with at most 2 steps Diverged.
TEST(RobotThinPartsTest, ACubeDroppedOnThePandasHandRestsOnIt) {
    for (const float mass : {0.05f, 1.0f}) {
        for (const double step : {0.01, 1.0 / 240.0}) {
            SCOPED_TRACE(::testing::Message() << mass << " kg cube, h " << step);
            const Landing landing = DropOnTheHand(0.03f, mass, 0.02f, step);
            std::printf("%.2f kg cube on the Panda's hand, h %.4f: landed at (%.4f %.4f %.4f), %.4f m/s, rest height "
                        "%.4f, %d Diverged\n",
                        mass, step, landing.landed[0], landing.landed[1], landing.landed[2], landing.speed,
                        landing.rest[2], landing.diverged);
            EXPECT_NEAR(landing.landed[2], landing.rest[2], 0.003f);
            EXPECT_NEAR(landing.landed[0], landing.rest[0], 0.005f);
            EXPECT_NEAR(landing.landed[1], landing.rest[1], 0.005f);
            EXPECT_LT(landing.speed, 0.05f);
            EXPECT_LE(landing.diverged, 2);
        }
    }
}

} // namespace
} // namespace ordwin::robotics
