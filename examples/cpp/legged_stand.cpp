// legged_stand: a legged robot read from a URDF file (legged_stand.urdf beside this file: a body
// on four legs) with the robotics library, put on a free root, bent to its standing pose, placed
// with its feet on the ground and held there by its pose controller for 3 s. Prints the base's
// height, the largest joint error (target minus joint angle, in radians) and how the steps' solves
// ended, by name.
//
// Usage: legged_stand [path/to/robot.urdf [word=angle ...]]
//   Each word=angle sets the standing angle of every joint whose name holds the word; without any,
//   "thigh=0.8 calf=-1.5", this robot's standing pose (a Go1's is "thigh=0.8 calf=-1.853").

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#ifndef LEGGED_STAND_FILE
#define LEGGED_STAND_FILE "legged_stand.urdf"
#endif

namespace robotics = ordwin::robotics;

namespace {

// "word=angle" as the word and the angle; an empty word for a malformed argument.
std::pair<std::string, float> ReadPoseWord(const std::string& text) {
    const size_t equals = text.find('=');
    char* end = nullptr;
    const float angle = equals == std::string::npos ? 0.0f : std::strtof(text.c_str() + equals + 1, &end);
    if (equals == 0 || equals == std::string::npos || end == text.c_str() + equals + 1 || *end != '\0') {
        return {};
    }
    return {text.substr(0, equals), angle};
}

} // namespace

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : LEGGED_STAND_FILE;
    std::vector<std::pair<std::string, float>> standing;
    for (int i = 2; i < argc; ++i) {
        standing.push_back(ReadPoseWord(argv[i]));
        if (standing.back().first.empty()) {
            std::fprintf(stderr, "legged_stand: '%s' is not word=angle\n", argv[i]);
            return 2;
        }
    }
    if (standing.empty()) {
        standing = {{"thigh", 0.8f}, {"calf", -1.5f}};
    }

    tarvo::Context* context = tarvo::CreateContext(-1);
    std::unique_ptr<robotics::RoboticsContext> bots = robotics::CreateRoboticsContext(); // after the engine's
    tarvo::Scene* scene = context->CreateScene("legs");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    tarvo::RigidActorParams ground;
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error); // the ground, z = 0
    scene->CreateRigidActor(ground, error);

    // The URDF as a bot: joint i is the parent joint of link i, and joint 0 joins the root link to
    // the world. The reader makes joint 0 Hard (welded, as an arm on its pedestal); Free lets the
    // robot move as a whole. A Free root's six degrees of freedom lead the actor's pose
    // (GetArticulatedPose): its translation x, y, z, then its rotation as a rotation vector; the
    // bot's own values (defaultPose, the controller's targets, dofCount of them) leave them out.
    robotics::UrdfMeshReferences meshes;
    robotics::BotPrefab legs = robotics::LoadBotPrefabFromUrdfFile(path, meshes, error);
    if (error.IsOK() && !legs.joints.empty()) {
        legs.joints[0].type = tarvo::ArticulatedJointType::Free;
    }
    // The standing pose: defaultPose holds one value per bot DOF, the joint of DOF k being
    // joints[dofJointIndices[k]]; the bot is built in it.
    for (size_t k = 0; k < legs.defaultPose.size() && k < legs.dofJointIndices.size(); ++k) {
        const std::string name = legs.joints[static_cast<size_t>(legs.dofJointIndices[k])].name;
        for (const auto& [word, angle] : standing) {
            if (name.find(word) != std::string::npos) {
                legs.defaultPose[k] = angle;
            }
        }
    }
    robotics::FileBotLoader loader;
    std::unique_ptr<robotics::Bot> bot;
    if (error.IsOK()) {
        bot = bots->CreateBot(*scene, legs, loader, error);
    }
    if (!error.IsOK() || bot == nullptr) {
        std::fprintf(stderr, "legged_stand: cannot build %s: %s\n", path, error.GetMessage());
        robotics::DestroyRoboticsContext(bots);
        tarvo::DestroyContext(context);
        return 1;
    }
    tarvo::Actor* actor = bot->GetArticulatedActor();
    const robotics::BotPrefab& built = bot->GetBotPrefab();
    const size_t root = 6; // the Free root's entries in the actor's pose
    std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));

    // Feet on the ground: the bot stands where worldFromRoot puts its root link (the origin), its
    // feet below it. GetAabbWorld is the box around the links' colliders where they are; the free
    // root's z (pose entry 2) lifts the robot by the depth of that box's bottom.
    const tarvo::Aabb box = actor->GetAabbWorld(error);
    actor->GetArticulatedPose(pose, error);
    pose[2] -= box.min[2];
    actor->SetArticulatedPoseFromJoints(pose, error);
    std::printf("%s: %zu links, %d joints, placed %.4f m up\n", built.name.c_str(), built.links.size(), built.dofCount,
                -box.min[2]);

    // The pose controller, with the gains that hold an arm (one entry per link, for the joint above
    // it): {20000, 600, -1} on a moving joint; {0, 0, -1} on a fixed one and on the Free root,
    // which the controller must not pull towards where the robot was built.
    const robotics::ControllerHandle handle =
        bots->CreateController(robotics::kTarvoArticulatedPoseControllerType, built, actor, "stand", error);
    auto* controller = bots->GetController<robotics::ControllerTarvoArticulatedPose>(handle);
    if (controller != nullptr) {
        robotics::ControllerTarvoArticulatedPoseParams gains;
        for (const robotics::BotJointPrefab& joint : built.joints) {
            const bool held = joint.type != tarvo::ArticulatedJointType::Hard &&
                              joint.type != tarvo::ArticulatedJointType::Free;
            gains.jointTracking.push_back(held ? tarvo::PoseTrackingParams{20000.0f, 600.0f, -1.0f}
                                               : tarvo::PoseTrackingParams{0.0f, 0.0f, -1.0f});
        }
        controller->SetParams(gains, error);
        controller->Initialize(true, error);
    }
    robotics::ControllerTarvoArticulatedPoseTarget target;
    target.worldFromRoot = built.worldFromRoot;
    target.jointPositions = built.defaultPose;

    // Each step's worst solve (SolverStats::worstConvergenceStatus, a tarvo::ConvergenceStatus):
    // Converged met its tolerance, Stopped ended at a limit (its iteration cap) and was taken,
    // Diverged failed and kept the step's start.
    int converged = 0;
    int stopped = 0;
    int diverged = 0;
    const double dt = 0.01;
    for (int step = 1; step <= 300 && error.IsOK(); ++step) {
        controller->ComputeOutput({}, target, error); // once a step, before it
        scene->Step(dt);
        switch (static_cast<tarvo::ConvergenceStatus>(scene->GetSolverStats().worstConvergenceStatus)) {
        case tarvo::ConvergenceStatus::Converged:
            ++converged;
            break;
        case tarvo::ConvergenceStatus::Stopped:
            ++stopped;
            break;
        case tarvo::ConvergenceStatus::Diverged:
            ++diverged;
            break;
        case tarvo::ConvergenceStatus::None:
            break;
        }
        if (step % 50 == 0) {
            actor->GetArticulatedPose(pose, error);
            float worst = 0.0f;
            for (size_t k = 0; k < target.jointPositions.size() && root + k < pose.size(); ++k) {
                worst = std::max(worst, std::fabs(target.jointPositions[k] - pose[root + k]));
            }
            // The base is the root link: GetLinkTransforms' first entry.
            std::vector<tarvo::TransformRT> links(built.links.size());
            actor->GetLinkTransforms(links, error);
            std::printf("t = %.2f s  base height = %.4f m  worst joint error = %.4f rad  steps: %d Converged, %d "
                        "Stopped, %d Diverged\n",
                        step * dt, links[0].translation[2], worst, converged, stopped, diverged);
        }
    }
    const bool ok = error.IsOK();
    if (!ok) {
        std::fprintf(stderr, "legged_stand: %s\n", error.GetMessage());
    }
    bots->DestroyController(handle);
    bots->DestroyBot(*scene, bot);
    robotics::DestroyRoboticsContext(bots); // before the engine's context
    tarvo::DestroyContext(context);
    return ok ? 0 : 1;
}
