// A robot file held at its bot's default pose on both sides, as the held-robot benchmarks hold it:
// ours by the library's pose controller with the same gains on every moving joint (a fixed
// joint's entry {0, 0, -1}), MuJoCo's by the same gains as the joints' own springs and dampers
// (its Euler step takes the damping implicitly, as our step takes both).
#pragma once

#include <mujoco/mujoco.h>

#include <string>

#include "ordwin_robotics/robotics.h"

namespace bench {

// The gains both sides hold a robot under, and our step.
inline constexpr float kStiffness = 20000.0f;
inline constexpr float kDamping = 600.0f;
inline constexpr double kOurStep = 0.01;

// The pose controller holding `bot` under {stiffness, damping, -1}, set and initialised; null with
// `error` set where it cannot be made. `handle` is the controller's, for DestroyController.
inline ordwin::robotics::ControllerTarvoArticulatedPose* HoldBot(ordwin::robotics::RoboticsContext& bots, ordwin::robotics::Bot& bot,
                                                         float stiffness, float damping,
                                                         ordwin::robotics::ControllerHandle& handle, tarvo::Error& error) {
    const ordwin::robotics::BotPrefab& built = bot.GetBotPrefab();
    ordwin::robotics::ControllerTarvoArticulatedPoseParams gains;
    for (const ordwin::robotics::BotJointPrefab& joint : built.joints) {
        const bool fixed = joint.type == tarvo::ArticulatedJointType::Hard;
        gains.jointTracking.push_back(fixed ? tarvo::PoseTrackingParams{0.0f, 0.0f, -1.0f}
                                            : tarvo::PoseTrackingParams{stiffness, damping, -1.0f});
    }
    handle = bots.CreateController(ordwin::robotics::kTarvoArticulatedPoseControllerType, built, bot.GetArticulatedActor(),
                                   "hold", error);
    ordwin::robotics::ControllerTarvoArticulatedPose* controller =
        bots.GetController<ordwin::robotics::ControllerTarvoArticulatedPose>(handle);
    if (controller != nullptr) {
        controller->SetParams(gains, error);
        controller->Initialize(true, error);
    }
    return controller;
}

// MuJoCo's model of the same file held where our side holds it: each hinge and slide joint at the
// bot's default pose by joint name (0 for a joint the bot has not), its spring at that value with
// `stiffness`, `damping` added to its dof's damping.
inline void HoldMujocoAtDefaultPose(mjModel* model, mjData* data, const ordwin::robotics::BotPrefab& prefab, float stiffness,
                                    float damping) {
    for (int j = 0; j < model->njnt; ++j) {
        if (model->jnt_type[j] != mjJNT_HINGE && model->jnt_type[j] != mjJNT_SLIDE) {
            continue;
        }
        const int q = model->jnt_qposadr[j];
        const char* name = mj_id2name(model, mjOBJ_JOINT, j);
        double value = 0.0;
        for (size_t dof = 0; dof < prefab.dofJointIndices.size() && dof < prefab.defaultPose.size(); ++dof) {
            if (name != nullptr && prefab.joints[size_t(prefab.dofJointIndices[dof])].name == std::string(name)) {
                value = double(prefab.defaultPose[dof]);
            }
        }
        data->qpos[q] = value;
        model->qpos_spring[q] = value;
        model->jnt_stiffness[j] = stiffness;
        model->dof_damping[model->jnt_dofadr[j]] += damping;
    }
}

} // namespace bench
