#pragma once

#include <filesystem>

#include "ordwin_robotics/bot_control.h"
#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/geometry/model_utils.h"

namespace ordwin::robotics {

// The closed unit cube centred at the origin, outward-facing triangles.
inline tarvo::ModelData UnitCubeModel() {
    tarvo::ModelData model;
    model.mesh.emplace();
    model.mesh->nodesPerElement = 3;
    for (float v : {-0.5f, -0.5f, -0.5f, 0.5f, -0.5f, -0.5f, 0.5f, 0.5f, -0.5f, -0.5f, 0.5f, -0.5f,
                    -0.5f, -0.5f, 0.5f,  0.5f, -0.5f, 0.5f,  0.5f, 0.5f, 0.5f,  -0.5f, 0.5f, 0.5f}) {
        model.mesh->coordinates.push_back(v);
    }
    for (int32_t i : {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                      3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5}) {
        model.mesh->connectivity.push_back(i);
    }
    return model;
}

// Writes the unit cube as an engine model file; the error says why it could not.
inline void WriteUnitCubeModel(const std::filesystem::path& path, tarvo::Error& error) {
    tarvo::model_utils::SaveToFile(UnitCubeModel(), path.string(), tarvo::FileFormat::Hdf5, error);
}

// The documented joint gains that hold an arm: {20000, 600, -1} a moving joint, {0, 0, -1} a fixed
// (Hard) one, and a Free one too when freeTakesNone.
inline ControllerTarvoArticulatedPoseParams HoldingGains(const BotPrefab& bot, bool freeTakesNone = false) {
    ControllerTarvoArticulatedPoseParams gains;
    for (const BotJointPrefab& joint : bot.joints) {
        const bool fixed = joint.type == tarvo::ArticulatedJointType::Hard ||
                           (freeTakesNone && joint.type == tarvo::ArticulatedJointType::Free);
        gains.jointTracking.push_back(fixed ? tarvo::PoseTrackingParams{0.0f, 0.0f, -1.0f}
                                            : tarvo::PoseTrackingParams{20000.0f, 600.0f, -1.0f});
    }
    return gains;
}

} // namespace ordwin::robotics
