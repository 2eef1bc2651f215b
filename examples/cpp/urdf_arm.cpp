// urdf_arm: a robot read from a URDF file (urdf_arm.urdf beside this file: three revolute joints
// on a pedestal) with the robotics library, built in a scene under gravity and held by its pose
// controller: it starts stretched out level, is driven to a bent pose and holds it there. Prints the
// largest joint error as it goes (target minus joint angle, in radians).
//
// Usage: urdf_arm [path/to/robot.urdf] (another robot: its first three joints bend as far as their
// limits let them)

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#ifndef URDF_ARM_FILE
#define URDF_ARM_FILE "urdf_arm.urdf"
#endif

namespace robotics = ordwin::robotics;

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : URDF_ARM_FILE;
    tarvo::Context* context = tarvo::CreateContext(-1);
    std::unique_ptr<robotics::RoboticsContext> bots = robotics::CreateRoboticsContext(); // after the engine's
    tarvo::Scene* scene = context->CreateScene("arm");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;

    // The URDF as a bot: links parents first, joint i the parent joint of link i. Mesh files it
    // names are resolved beside it (this arm has boxes only, which carry no shape: its links hold
    // their masses). A file the reader refuses sets the error with the reason.
    robotics::UrdfMeshReferences meshes;
    const robotics::BotPrefab arm = robotics::LoadBotPrefabFromUrdfFile(path, meshes, error);
    // The bot's actor in the scene, at its default pose (every joint at 0: stretched out level).
    robotics::FileBotLoader loader;
    std::unique_ptr<robotics::Bot> bot;
    if (error.IsOK()) {
        bot = bots->CreateBot(*scene, arm, loader, error);
    }
    if (!error.IsOK() || bot == nullptr) {
        std::fprintf(stderr, "urdf_arm: cannot build %s: %s\n", path, error.GetMessage());
        robotics::DestroyRoboticsContext(bots);
        tarvo::DestroyContext(context);
        return 1;
    }
    tarvo::Actor* actor = bot->GetArticulatedActor();
    const int joints = bot->GetBotPrefab().dofCount;
    std::printf("%s: %zu links, %d joints\n", arm.name.c_str(), arm.links.size(), joints);

    // The pose controller: one stiffness, damping and saturation (-1: none) per link, entry j for
    // the joint above link j; stiff enough that gravity bends the arm by less than a milliradian.
    // A fixed joint (the pedestal's weld to the world, and those a robot file fixes its sensors
    // and tool frames with) has nothing to drive and takes {0, 0, -1}.
    const robotics::ControllerHandle handle = bots->CreateController(robotics::kTarvoArticulatedPoseControllerType,
                                                                     bot->GetBotPrefab(), actor, "hold", error);
    auto* controller = bots->GetController<robotics::ControllerTarvoArticulatedPose>(handle);
    if (controller != nullptr) {
        robotics::ControllerTarvoArticulatedPoseParams gains;
        for (const robotics::BotJointPrefab& joint : bot->GetBotPrefab().joints) {
            const bool fixed = joint.type == tarvo::ArticulatedJointType::Hard;
            gains.jointTracking.push_back(fixed ? tarvo::PoseTrackingParams{0.0f, 0.0f, -1.0f}
                                                : tarvo::PoseTrackingParams{20000.0f, 600.0f, -1.0f});
        }
        controller->SetParams(gains, error);
        controller->Initialize(true, error); // targets at the present pose: the first step pulls nowhere
    }

    // Turn the base, raise the upper arm 45 degrees and bend the elbow down, then hold. Another
    // robot file's first three joints go as far as their limits let them, the others stay at
    // its default pose.
    robotics::ControllerTarvoArticulatedPoseTarget target;
    const robotics::BotPrefab& built = bot->GetBotPrefab();
    const float bend[] = {0.8f, -0.785f, 1.2f};
    target.jointPositions.resize(static_cast<size_t>(joints), 0.0f);
    for (size_t j = 0; j < target.jointPositions.size(); ++j) {
        target.jointPositions[j] = j < built.defaultPose.size() ? built.defaultPose[j] : 0.0f;
        const robotics::BotJointPrefab& joint = built.joints[static_cast<size_t>(built.dofJointIndices[j])];
        if (j < 3) {
            const auto along = [&](const std::optional<tarvo::NdArray<float, 3>>& limit, float none) {
                return limit ? (*limit)[0] * joint.axis[0] + (*limit)[1] * joint.axis[1] + (*limit)[2] * joint.axis[2]
                             : none;
            };
            target.jointPositions[j] = std::clamp(bend[j], along(joint.minLimit, -1e30f), along(joint.maxLimit, 1e30f));
        }
    }
    std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
    const auto largestError = [&] {
        actor->GetArticulatedPose(pose, error);
        float largest = 0.0f;
        for (int j = 0; j < joints; ++j) {
            largest = std::max(largest, std::fabs(target.jointPositions[j] - pose[j]));
        }
        return largest;
    };
    const double dt = 0.01;
    for (int step = 1; step <= 300 && error.IsOK(); ++step) {
        controller->ComputeOutput({}, target, error); // once a step, before it
        scene->Step(dt);
        if (step % 25 == 0) {
            std::printf("t = %.2f s  largest joint error = %.4f rad\n", step * dt, largestError());
        }
    }
    const bool ok = error.IsOK();
    if (!ok) {
        std::fprintf(stderr, "urdf_arm: %s\n", error.GetMessage());
    }
    bots->DestroyController(handle);
    bots->DestroyBot(*scene, bot);
    robotics::DestroyRoboticsContext(bots); // before the engine's context
    tarvo::DestroyContext(context);
    return ok ? 0 : 1;
}
