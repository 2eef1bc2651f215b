/*
 * Turns one step's gradients with respect to the pose controller inputs into per-actor gradients
 * of the new and old target poses. It runs once per back-propagated step, and whatever belongs to
 * a target set in an earlier step is carried in the propagated vector to the next call.
 */
#include "differentiable/tarvo_pose_target_gradients.h"

#include <algorithm>

#include "tarvo_core/utils/log.h"

#include "articulated/tarvo_pose_controller.h"
#include "system/tarvo_diff_components.h"
#include "ecs/tarvo_scene_components.h"
#include "step/tarvo_island.h"

namespace tarvo::differentiable {

// newPose and oldPose are island-wide vectors; each actor reads its slice starting at its
// CDiffInputOffset. Actors lacking one of the four components are passed over.
void UpdatePoseTargetGradients(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                               ConstDenseVectorViewOf<float> newPose, ConstDenseVectorViewOf<float> oldPose) {
    // The restored state's counter: the step being back-propagated, compared with the owners' steps.
    const auto* counter = registry.ctx().find<CSceneStepCounter>();
    const uint64_t s = counter != nullptr ? counter->value : 0;
    for (const entt::entity actor : descendants.actors) {
        const auto* info = registry.try_get<CActorDiffInputInfo>(actor);
        const auto* offset = registry.try_get<CDiffInputOffset>(actor);
        const auto* owners = registry.try_get<CTargetOwners>(actor);
        auto* grad = registry.try_get<CDiffTargetPoseGrad>(actor);
        if (info == nullptr || offset == nullptr || owners == nullptr || grad == nullptr) {
            continue;
        }
        // Warns once per process, through the static's initialiser, and the gradients are still
        // computed.
        if (owners->oldPoseStep < owners->velStep) {
            static const bool once = [] {
                TARVO_LOG_WARNING("The target velocity of the pose controller was set without setting the target "
                                  "pose. Differentiability gradients may be incorrect.");
                return true;
            }();
            (void)once;
        }
        const int32_t o = offset->value;
        const int32_t n = info->value;
        const int32_t k = grad->propagated.Rows();
        // A slice that does not fit skips the actor whole, leaving its earlier gradients as they
        // were.
        if (o < 0 || o + std::max(n, k) > newPose.Rows() || o + n > oldPose.Rows()) {
            continue;
        }
        // Must come before propagated is overwritten below, as it takes in what later steps
        // carried back.
        grad->newPose.Resize(k);
        for (int32_t i = 0; i < k; ++i) {
            grad->newPose[i] = grad->propagated[i] + newPose[o + i];
        }
        grad->oldPose.Resize(n);
        for (int32_t i = 0; i < n; ++i) {
            grad->oldPose[i] = oldPose[o + i];
        }
        // A target set before the previous step was that step's target too: its gradient goes on.
        if (owners->oldPoseStep < s - 1) {
            for (int32_t i = 0; i < std::min(k, n); ++i) {
                grad->propagated[i] = grad->oldPose[i];
            }
        } else if (k > 0) {
            grad->propagated.SetZero();
        }
        // Added on top of the old pose's share. With s = 10 and both poses set at step 4, a carry
        // of 0.2, a new gradient of 0.5 and an old one of 0.1 give newPose 0.7 and propagated 0.1
        // + 0.7 = 0.8.
        if (owners->newPoseStep < s - 1) {
            for (int32_t i = 0; i < k; ++i) {
                grad->propagated[i] += grad->newPose[i];
            }
        }
    }
}

} // namespace tarvo::differentiable
