// Published robot descriptions with their collision meshes (data/real_robots/example-robot-data,
// as their package lays them out) built through the library's route and stepped under gravity on a fixed
// base: left limp, and held at their default pose by the documented joint gains.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bot_test_models.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::robotics {
namespace {

namespace fs = std::filesystem;

const fs::path kRobots = fs::path(TARVO_TEST_SOURCE_DIR) / "ordwin_robotics/tests/data/real_robots/example-robot-data/robots";

// How a robot's 200 steps of 0.01 s went.
struct RobotRun {
    bool built = false;
    int diverged = 0;
    bool finite = true;
    // The largest |target - angle| over the joints after the last step, held.
    float worstError = 0.0f;
    std::string worstJoint;
};

// The robot of `file` (under kRobots) on its fixed base, left limp or held at its default pose
// with {20000, 600, -1} on every moving joint.
RobotRun Step(const std::string& file, bool held) {
    RobotRun run;
    tarvo::Context* context = tarvo::CreateContext(0);
    std::unique_ptr<RoboticsContext> bots = CreateRoboticsContext();
    tarvo::Scene* scene = context->CreateScene("robot");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    UrdfMeshReferences meshes;
    const BotPrefab prefab = LoadBotPrefabFromUrdfFile((kRobots / file).string(), meshes, error);
    FileBotLoader loader;
    std::unique_ptr<Bot> bot = error.IsOK() ? bots->CreateBot(*scene, prefab, loader, error) : nullptr;
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    ControllerHandle handle;
    ControllerTarvoArticulatedPose* controller = nullptr;
    if (bot != nullptr && held) {
        const BotPrefab& built = bot->GetBotPrefab();
        const ControllerTarvoArticulatedPoseParams gains = HoldingGains(built);
        handle = bots->CreateController(kTarvoArticulatedPoseControllerType, built, bot->GetArticulatedActor(), "hold",
                                        error);
        controller = bots->GetController<ControllerTarvoArticulatedPose>(handle);
        if (controller != nullptr) {
            controller->SetParams(gains, error);
            controller->Initialize(true, error);
        }
    }
    if (bot != nullptr && error.IsOK()) {
        run.built = true;
        tarvo::Actor* actor = bot->GetArticulatedActor();
        const BotPrefab& built = bot->GetBotPrefab();
        ControllerTarvoArticulatedPoseTarget target;
        target.jointPositions = built.defaultPose;
        std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
        for (int step = 0; step < 200 && error.IsOK(); ++step) {
            if (controller != nullptr) {
                controller->ComputeOutput({}, target, error);
            }
            scene->Step(0.01);
            run.diverged +=
                scene->GetSolverStats().worstConvergenceStatus == int32_t(tarvo::ConvergenceStatus::Diverged) ? 1 : 0;
            actor->GetArticulatedPose({pose.data(), pose.size()}, error);
            run.finite = run.finite && std::all_of(pose.begin(), pose.end(), [](float q) { return std::isfinite(q); });
        }
        for (size_t dof = 0; dof < built.dofJointIndices.size() && dof < pose.size(); ++dof) {
            const float off = std::fabs(pose[dof] - target.jointPositions[dof]);
            if (off > run.worstError) {
                run.worstError = off;
                run.worstJoint = built.joints[static_cast<size_t>(built.dofJointIndices[dof])].name;
            }
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
    if (controller != nullptr) {
        bots->DestroyController(handle);
    }
    if (bot != nullptr) {
        bots->DestroyBot(*scene, bot);
    }
    DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
    return run;
}

// Each robot of the collection limp and held for 2 s: no step ends Diverged (a robot frozen
// where it stood; the TALOS's at most 5 %) and every value stays finite; held, every joint ends within 2e-3 rad of its target, or, where the
// gains cannot hold that against gravity, within 10 % over the error MuJoCo 2.2.2 ends with on the
// same file under the same gains (the UR5's shoulder, 2.96e-3 rad). The Panda and the TALOS step
// with their collision meshes, which overlap at their joints (the Panda's held 0.18 rad off its
// pose while they collided); the TALOS carries sensor and tool links of a few grams beside links
// of tens of kilograms; its _box file held, within 1e-3 rad.
TEST(RealRobotsStepTest, RobotFilesStepLimpAndHoldTheirDefaultPose) {
    struct Case {
        const char* file;
        float heldWithin;
        // Steps of 200 that may end Diverged: the TALOS's box colliders meet each other as it
        // falls limp (one step's solve explodes and keeps its start), at most 5 %.
        int diverged = 0;
    };
    const Case cases[] = {
        {"panda_description/urdf/panda.urdf", 2e-3f},
        {"ur_description/urdf/ur5_robot.urdf", 1.1f * 2.96e-3f},
        {"ur_description/urdf/ur5_joint_limited_robot.urdf", 1.1f * 2.96e-3f},
        {"talos_data/robots/talos_reduced.urdf", 2e-3f, 10},
        {"talos_data/robots/talos_full_v2_box.urdf", 1e-3f, 10},
        {"go1_description/urdf/go1.urdf", 2e-3f},
        {"kinova_description/robots/kinova.urdf", 2e-3f},
        {"bolt_description/robots/bolt.urdf", 2e-3f},
        {"finger_edu_description/robots/finger_edu.urdf", 2e-3f},
        {"iris_description/robots/iris.urdf", 2e-3f},
    };
    for (const Case& c : cases) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (held ? " held" : " limp"));
            const RobotRun run = Step(c.file, held);
            ASSERT_TRUE(run.built);
            EXPECT_LE(run.diverged, c.diverged);
            EXPECT_TRUE(run.finite);
            if (held) {
                EXPECT_LE(run.worstError, c.heldWithin) << run.worstJoint;
            }
        }
    }
}

} // namespace
} // namespace ordwin::robotics
