// ik_reach: the three-joint arm of urdf_arm.urdf posed by the inverse-kinematics solver so that the
// tip of its forearm reaches a point: the joint angles that put it there, and how far from the
// point it ends. The engine's and the robotics library's messages go to standard error through one
// log sink, so that standard output holds only the results.
//
// Usage: ik_reach [x y z] (the point, in metres; the arm's shoulder is 0.3 m above its base and
// each of its two links 0.4 m long)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#ifndef URDF_ARM_FILE
#define URDF_ARM_FILE "urdf_arm.urdf"
#endif

namespace robotics = ordwin::robotics;

int main(int argc, char** argv) {
    // Every library's messages through one sink: here to standard error.
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char* message, const char* file, int line) {
        std::fprintf(stderr, "%s(%d): %s", file != nullptr ? file : "", line, message);
    });
    const tarvo::NdArray<float, 3> goal =
        argc >= 4 ? tarvo::NdArray<float, 3>{std::strtof(argv[1], nullptr), std::strtof(argv[2], nullptr),
                                             std::strtof(argv[3], nullptr)}
                  : tarvo::NdArray<float, 3>{0.3f, 0.3f, 0.6f};
    tarvo::Context* context = tarvo::CreateContext(-1);
    std::unique_ptr<robotics::RoboticsContext> bots = robotics::CreateRoboticsContext();
    tarvo::Scene* scene = context->CreateScene("ik");
    tarvo::Error error;
    robotics::UrdfMeshReferences meshes;
    const robotics::BotPrefab arm = robotics::LoadBotPrefabFromUrdfFile(URDF_ARM_FILE, meshes, error);
    robotics::FileBotLoader loader;
    std::unique_ptr<robotics::Bot> bot;
    if (error.IsOK()) {
        bot = bots->CreateBot(*scene, arm, loader, error);
    }
    // The solver takes the scene (it holds rigid and articulated actors only) and destroys it with
    // itself; it turns gravity, contact friction and joint friction off.
    tarvo::experimental::IKSolver* solver =
        bot != nullptr ? tarvo::experimental::CreateIKSolver(scene, context, error) : nullptr;
    if (!error.IsOK() || solver == nullptr) {
        std::fprintf(stderr, "ik_reach: %s\n", error.GetMessage());
        robotics::DestroyRoboticsContext(bots);
        tarvo::DestroyContext(context);
        return 1;
    }
    tarvo::experimental::IKSolverParams params = solver->GetSolverParams();
    params.maxIter = 50;               // Newton iterations of the one solve
    params.positionTolerance = 0.002f; // metres: SolveIK says whether every target is this near
    solver->SetSolverParams(params);

    // The forearm is the last link; its tip lies 0.4 m along its x axis. A weight is the stiffness
    // of the target's constraint.
    tarvo::Actor* actor = bot->GetArticulatedActor();
    const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(error);
    const tarvo::NdArray<float, 3> tip = {0.4f, 0.0f, 0.0f};
    solver->CreatePositionTarget(links[links.size() - 1], tip, goal, 1e3f, error);
    const bool reached = solver->SolveIK(error);

    // The pose it found: one angle per moving joint, and where the tip is now.
    std::vector<float> pose(static_cast<size_t>(actor->GetNumDofs()));
    actor->GetArticulatedPose(pose, error);
    std::vector<tarvo::TransformRT> frames(links.size());
    actor->GetLinkTransforms(frames, error);
    const tarvo::NdArray<float, 3> at = frames.back().TransformPoint(tip);
    const float miss = std::sqrt((at[0] - goal[0]) * (at[0] - goal[0]) + (at[1] - goal[1]) * (at[1] - goal[1]) +
                                 (at[2] - goal[2]) * (at[2] - goal[2]));
    const robotics::BotPrefab& built = bot->GetBotPrefab();
    for (size_t j = 0; j < pose.size(); ++j) {
        std::printf("%s = %.4f rad\n", built.joints[static_cast<size_t>(built.dofJointIndices[j])].name.c_str(),
                    pose[j]);
    }
    std::printf("target (%.3f, %.3f, %.3f) m %s: the tip ends %.2f mm from it\n", goal[0], goal[1], goal[2],
                reached ? "reached" : "not reached", 1000.0f * miss);
    const bool ok = error.IsOK() && reached;
    if (!error.IsOK()) {
        std::fprintf(stderr, "ik_reach: %s\n", error.GetMessage());
    }
    solver->ClearPositionTarget(links[links.size() - 1], error);
    bots->DestroyBot(*scene, bot);
    tarvo::experimental::DestroyIKSolver(solver, context, error); // and the scene with it
    robotics::DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
    return ok ? 0 : 1;
}
