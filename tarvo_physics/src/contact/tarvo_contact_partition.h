#pragma once

// The contact partitions of a skinned contact surface: its contact samples grouped by the degrees
// of freedom that move them, so that detection and the colliding Jacobians treat each group on
// its own. Computed once, when the surface's contact is set up.

#include <cstdint>
#include <vector>

#include "tarvo_core/contact/contact_partition.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

enum class ContactPartitionStrategy : int32_t {
    // By the dof runs of the links that skin the sample's nodes.
    ArticulatedSkinning = 0,
    // By the soft body that governs the sample's nodes (blended actors).
    Blending = 1,
};

// The three corner nodes of every contact sample of a (boundary, else surface) discretization on
// the actor, in sample order (sample i lies on element i / Q).
std::vector<NdArray<int, 3>> GetCollisionSampleNodes(const entt::basic_registry<entt::entity>& registry,
                                                     entt::entity actor);

// The partitions of one strategy. ArticulatedSkinning: per sample the sorted, distinct dofs of the
// links that skin its three nodes with a non-zero weight (the link dof lists of the skeleton's
// members' CArticulatedRigidJacobian), as runs of consecutive dofs; more than four runs become the
// one run of all the skeleton's dofs. The skin entity has the skinning data, the skeleton the
// members. Blending: per sample the index of the member (in the skin's CBlendingData) that blends
// its face nodes, -1 for none (also without CBlendingData); two members on one sample are an
// assertion, which the blended actor's creation refuses first.
std::vector<ContactPartition> CreatePartitionsForStrategy(const entt::basic_registry<entt::entity>& registry,
                                                          entt::entity skin, entt::entity skeleton,
                                                          ContactPartitionStrategy strategy);

// The first strategy's partitions refined by each further one's (asserted: at least one).
std::vector<ContactPartition> InitializeContactPartitions(const entt::basic_registry<entt::entity>& registry,
                                                          entt::entity skin, entt::entity skeleton,
                                                          Span<const ContactPartitionStrategy> strategies);

} // namespace tarvo
