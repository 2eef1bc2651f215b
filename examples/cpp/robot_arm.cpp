// robot_arm: the seven-joint arm of examples/robot_arm (its prefab file: seven revolute joints
// about alternating z and y axes, 0.12 m links of 0.5 kg on a pedestal) held by its pose
// controller for 0.5 s, then sent to a new pose. Prints the tip error as it goes (the distance from
// the far end of the last link to where the controller's target pose puts it), then how far the
// tip travelled.
//
// Usage: robot_arm [path/to/robot_arm.tarvo_prefab]

#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"

#ifndef ROBOT_ARM_PREFAB
#define ROBOT_ARM_PREFAB "robot_arm.tarvo_prefab"
#endif

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : ROBOT_ARM_PREFAB;
    tarvo::Context* context = tarvo::CreateContext(-1);
    tarvo::Scene* scene = context->CreateScene("arm");
    tarvo::Error error;

    // A prefab file holds actors, constraints and pose controllers; AddToScene loads its shapes
    // (paths starting "./" are the file's neighbours) and creates everything, with the file's
    // gravity. The arm is a reduced-coordinate robot: one actor, its joint angles the unknowns.
    const tarvo::prefab::AddToSceneResult added =
        tarvo::prefab::AddToScene(path, "", scene, tarvo::prefab::PrefabParams{}, error);
    const auto robots = added.Filter(tarvo::ActorType::Articulated);
    if (!error.IsOK() || robots.empty()) {
        std::fprintf(stderr, "robot_arm: cannot load %s: %s\n", path, error.GetMessage());
        tarvo::DestroyContext(context);
        return 1;
    }
    tarvo::Actor* arm = robots[0];
    const int joints = arm->GetNumDofs();
    std::vector<tarvo::TransformRT> links(arm->GetNestedLinkActors(error).size()), targets(links.size());

    // The tip, where it is and where the target pose puts it: the far end of the last link.
    const tarvo::NdArray<float, 3> tipInLink{0.12f, 0.0f, 0.0f};
    const auto tipPosition = [&] {
        arm->GetLinkTransforms(links, error);
        return links.back().TransformPoint(tipInLink);
    };
    const auto tipError = [&] {
        arm->GetTargetLinkTransforms(targets, error);
        const tarvo::NdArray<float, 3> tip = tipPosition(), goal = targets.back().TransformPoint(tipInLink);
        return std::hypot(tip[0] - goal[0], tip[1] - goal[1], tip[2] - goal[2]);
    };
    const auto run = [&](const char* phase, int steps, int every) {
        for (int step = 1; step <= steps && error.IsOK(); ++step) {
            scene->Step(0.01);
            if (step % every == 0) {
                std::printf("%s t = %.2f s  tip error = %.2f mm\n", phase, step * 0.01, 1000.0f * tipError());
            }
        }
    };

    // The file's controller drives each joint towards its target angle like a spring of
    // 2000 N m/rad with a damper of 100 N m s/rad, inside the implicit step. Its target starts as
    // the pose the arm starts in: gravity pulls, the controller holds.
    run("hold", 50, 25);
    const tarvo::NdArray<float, 3> from = tipPosition();
    // A new target: every joint turned, in radians.
    std::vector<float> pose(size_t(joints), 0.0f);
    const float turn[] = {0.8f, -0.6f, 0.4f, 0.9f, -0.3f, 0.5f, 0.2f};
    for (int j = 0; j < joints && j < 7; ++j) {
        pose[size_t(j)] = turn[j];
    }
    arm->SetArticulatedTargetPose(pose, error);
    std::printf("new target: tip error = %.2f mm\n", 1000.0f * tipError());
    run("move", 60, 5);
    // What stays of the error is the joints' springs giving way to the links' weight.
    const tarvo::NdArray<float, 3> to = tipPosition();
    std::printf("the tip travelled %.3f m and ends %.2f mm from its target\n",
                std::hypot(to[0] - from[0], to[1] - from[1], to[2] - from[2]), 1000.0f * tipError());

    if (!error.IsOK()) {
        std::fprintf(stderr, "robot_arm: %s\n", error.GetMessage());
    }
    tarvo::DestroyContext(context);
    return error.IsOK() ? 0 : 1;
}
