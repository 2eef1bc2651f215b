#pragma once

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/island_operators.h"

namespace tarvo {

struct CIslandDescendants;

namespace differentiable {

// Hands one back-propagated step's target-pose products (the new-target product `newPose` and the
// old-target product `oldPose`, island input layout) to the island's pose controllers. Each
// controller's new-target gradient is what earlier-back-propagated steps handed on plus this
// step's product; what is handed on to the previous step depends on whether the targets were set
// before it (their steps, in CTargetOwners, against the restored state's step counter). A target
// velocity set without a target pose is warned about once per process.
void UpdatePoseTargetGradients(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                               ConstDenseVectorViewOf<float> newPose, ConstDenseVectorViewOf<float> oldPose);

} // namespace differentiable

} // namespace tarvo
