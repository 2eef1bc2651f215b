#pragma once

#include <cstddef>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo::differentiable {

// While it lives, the island stands in a frame centred on it: every pose of its bodies and robots
// (now, at the stage start, at the previous step and in the integration history, with a robot's
// link frames), the world-fixed targets of their constraints, every static collider and the
// island's solution are taken relative to one point of the island's stage start. A product's
// difference then perturbs positions near zero, where float resolves its step, rather than at
// absolute positions, where a step of 1e-4 m is lost to rounding a few metres out; no force
// changes under the common shift. On destruction everything is given back bit for bit.
class IslandFrame {
public:
    IslandFrame(entt::basic_registry<entt::entity>& registry, entt::entity island, Matrix<float, -1, 1>& solution);
    ~IslandFrame();
    IslandFrame(const IslandFrame&) = delete;
    IslandFrame& operator=(const IslandFrame&) = delete;

private:
    struct HeldValue {
        float* at;
        float value;
    };
    struct HeldPose {
        TransformRT* at;
        TransformRT value;
    };
    // Kept as they are, to be given back.
    void Hold(float* values, size_t count);
    void Shift(float* translation);
    // The whole pose is given back: the products leave their last perturbed rotation behind.
    void Shift(TransformRT& pose);
    void ShiftEntity(entt::entity e);
    void ShiftRobot(entt::entity robot);
    void ShiftConstraintTargets(entt::entity actor);

    entt::basic_registry<entt::entity>& _registry;
    float _origin[3] = {0.0f, 0.0f, 0.0f};
    std::vector<HeldPose> _poses;
    std::vector<HeldValue> _values;
};

} // namespace tarvo::differentiable
