#pragma once

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

namespace tarvo::testing {

// Runs the loss c . (the body's centre of mass after the last step) back through every step
// between the kept states (states[k] after step k); with `converged`, each adjoint solve must
// have converged.
inline void BackPropagateCenterOfMassLoss(Scene* scene, Actor* body, const std::vector<StateHandle>& states,
                                          const NdArray<float, 3>& c, bool converged = false) {
    Error error;
    const std::array<float, 7> seed = {c[0], c[1], c[2], 0.0f, 0.0f, 0.0f, 0.0f};
    const int steps = int(states.size()) - 1;
    for (int k = steps; k >= 1; --k) {
        diffsim::PrepareBackPropagate(scene, states[size_t(k)], states[size_t(k - 1)], error);
        if (k == steps) {
            diffsim::GetCenterOfMassTransformBackward(body, Span<const float>(seed.data(), 7), error);
        }
        diffsim::BackPropagate(scene, error);
        if (converged) {
            EXPECT_TRUE(diffsim::GetBackPropagationSceneStats(scene, error).converged) << k;
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// After a back-propagation: the gradient with respect to the body's linear start velocity.
inline NdArray<float, 3> LinearVelocityGradient(const Actor* body) {
    Error error;
    NdArray<float, 3> linear{};
    NdArray<float, 3> angular{};
    diffsim::SetVelocityBackward(body, Span<float>(linear.data(), 3), Span<float>(angular.data(), 3), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return linear;
}

} // namespace tarvo::testing
