#pragma once

#include <algorithm>
#include <cmath>

#include <mujoco/mujoco.h>

#include "mujoco_model.h"

namespace bench {

// The peers' seven-joint arm in MuJoCo held at 0.5 rad per joint by position actuators
// (models/held_arm7.xml, read from the path given): every hinge starts there, at rest, with its
// target there.
class MujocoHeldArm {
public:
    explicit MujocoHeldArm(const char* modelPath) : _mujoco(Load(modelPath)) {
        if (!_mujoco.Ok()) {
            return;
        }
        for (int i = 0; i < 7; ++i) {
            _mujoco.data->qpos[i] = 0.5;
            _mujoco.data->ctrl[i] = 0.5;
        }
        mj_forward(_mujoco.model, _mujoco.data);
    }
    bool Ok() const { return _mujoco.Ok() && _mujoco.model->nu == 7; }
    void Step() { mj_step(_mujoco.model, _mujoco.data); }
    // The largest joint distance from the held pose.
    double HoldError() const {
        double largest = 0.0;
        for (int i = 0; i < 7; ++i) {
            largest = std::max(largest, std::fabs(_mujoco.data->qpos[i] - 0.5));
        }
        return largest;
    }

private:
    static mjModel* Load(const char* path) {
        char message[1000] = "";
        return mj_loadXML(path, nullptr, message, sizeof(message));
    }

    MujocoModel _mujoco;
};

} // namespace bench
