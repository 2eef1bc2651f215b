/*
 * Groups the collision samples of a skinned actor into contact partitions, so that samples
 * depending on the same degrees of freedom, or on the same blended member, share a key.
 * InitializeContactPartitions runs the strategies in turn and folds their results into one list.
 * Each strategy fetches the sample nodes, builds one key per sample and hands the keys to
 * CreateContactPartitions. The position in the sample list is the sample's identity throughout, so
 * every key array has the length and order of GetCollisionSampleNodes. The registry is only read.
 */
#include "contact/tarvo_contact_partition.h"

#include <algorithm>
#include <variant>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/index_groups.h"

#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_body.h"
#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "actor/tarvo_discretization.h"
#include "skinning/tarvo_blended.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// Emits one node triple per quadrature point, element by element, so points of one element repeat
// the same triple. With kPoints equal to 3, samples 3, 4 and 5 all carry the nodes of element 1.
template <typename Variant> void AppendSampleNodes(const Variant& discretization, std::vector<NdArray<int, 3>>& out) {
    std::visit(
        [&](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            using Traits = dmap::QuadElementTraits<E>;
            out.reserve(fem.femElements.size() * size_t(Traits::kPoints));
            for (const E& element : fem.femElements) {
                const NdArray<int, 3> nodes{Traits::Node(element, 0), Traits::Node(element, 1), Traits::Node(element, 2)};
                for (int q = 0; q < Traits::kPoints; ++q) {
                    out.push_back(nodes);
                }
            }
        },
        discretization.value);
}

// More runs than this make a sample depend on the whole skeleton.
constexpr size_t kMaxRunsPerSample = 4;

// Keys each sample by the skeleton dofs that can move it: face nodes give bones through their
// skinning weights, and bones give dofs through the links. Bone indices are positions in the
// skeleton's CGroupMembers list, so the order of that list must match the skinning data.
std::vector<ContactPartition> SkinningPartitions(const Registry& registry, entt::entity skin, entt::entity skeleton) {
    const std::vector<NdArray<int, 3>> samples = GetCollisionSampleNodes(registry, skin);
    const auto& skinning = registry.get<CArticulatedSkinningData>(skin).skinningData;
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(skeleton).actors;
    const int32_t numDofs = registry.get<CArticulatedProps>(skeleton).numDofs;
    // A link without CArticulatedRigidJacobian keeps a null entry and adds no dofs to the samples
    // it moves.
    std::vector<const std::vector<int>*> linkDofs(links.size(), nullptr);
    for (size_t k = 0; k < links.size(); ++k) {
        if (const auto* rigid = registry.try_get<CArticulatedRigidJacobian>(links[k])) {
            linkDofs[k] = &rigid->dofs;
        }
    }
    const int32_t perNode = skinning.weightsPerNode;
    // Zero weights per node gives zero nodes instead of a division by zero; every node is then
    // skipped below and all keys come out without bones.
    const int64_t numNodes = perNode > 0 ? int64_t(skinning.weights.size()) / perNode : 0;
    std::vector<IndexGroupsDescriptor::Descriptor> keys(samples.size());
    std::vector<int> bones;
    std::vector<int> dofs;
    for (size_t s = 0; s < samples.size(); ++s) {
        bones.clear();
        for (const int node : samples[s]) {
            if (node < 0 || node >= numNodes) {
                continue;
            }
            for (int32_t k = 0; k < perNode; ++k) {
                const size_t slot = size_t(node) * size_t(perNode) + size_t(k);
                // Weights and indices share the slot layout, node times perNode plus k. A bone
                // with zero weight does not move the node, and counting it would widen the key for
                // nothing.
                if (skinning.weights[slot] != 0.0f) {
                    bones.push_back(skinning.indices[slot]);
                }
            }
        }
        // The nodes of a face often share bones, and std::unique only drops neighbouring
        // duplicates, hence the sort first.
        std::sort(bones.begin(), bones.end());
        bones.erase(std::unique(bones.begin(), bones.end()), bones.end());
        dofs.clear();
        for (const int bone : bones) {
            if (bone >= 0 && size_t(bone) < linkDofs.size() && linkDofs[size_t(bone)] != nullptr) {
                dofs.insert(dofs.end(), linkDofs[size_t(bone)]->begin(), linkDofs[size_t(bone)]->end());
            }
        }
        // Different links can list the same dofs: {0, 1, 2} and {0, 1, 5} merge to {0, 1, 2, 5}.
        std::sort(dofs.begin(), dofs.end());
        dofs.erase(std::unique(dofs.begin(), dofs.end()), dofs.end());
        DynamicArray<IndexGroup> groups = CreateIndexGroups(Span<const int>(dofs.data(), dofs.size()), false, nullptr);
        // Four groups are kept as they are; a fifth replaces them all with a single group over
        // numDofs, so all such samples get an identical key.
        if (groups.size() > kMaxRunsPerSample) {
            groups.Clear();
            groups.push_back(IndexGroup{0, 0, numDofs});
        }
        keys[s].groups = std::move(groups);
    }
    return CreateContactPartitions<IndexGroupsDescriptor>(
        Span<const IndexGroupsDescriptor::Descriptor>(keys.data(), keys.size()));
}

// Per sample the member whose nodes blend its face nodes, -1 for none.
std::vector<ContactPartition> BlendingPartitions(const Registry& registry, entt::entity skin) {
    const std::vector<NdArray<int, 3>> samples = GetCollisionSampleNodes(registry, skin);
    const auto* blending = registry.try_get<CBlendingData>(skin);
    std::vector<IdDescriptor::Descriptor> ids(samples.size(), -1);
    for (size_t s = 0; s < samples.size(); ++s) {
        int32_t id = -1;
        for (const int node : samples[s]) {
            // The id is the map's index in CBlendingData. Without that component the loop body
            // never runs and every sample keeps -1.
            for (size_t m = 0; blending != nullptr && m < blending->maps.size(); ++m) {
                const std::vector<int32_t>& sources = blending->maps[m].sourceOfTarget;
                if (node < 0 || size_t(node) >= sources.size() || sources[size_t(node)] == -1) {
                    continue;
                }
                const int32_t idSoft = int32_t(m);
                // Nodes without a source were skipped above, so one blended node is enough to give
                // the whole sample its id, while nodes from maps 0 and 1 in one face trip the
                // assert.
                TARVO_ASSERT_MSG(id == -1 || idSoft == id, "A collision sample can't be governed by more than one soft actor");
                id = idSoft;
            }
        }
        ids[s] = id;
    }
    return CreateContactPartitions<IdDescriptor>(Span<const IdDescriptor::Descriptor>(ids.data(), ids.size()));
}

} // namespace

// The boundary discretization wins when an actor has both; with neither, the list is empty.
std::vector<NdArray<int, 3>> GetCollisionSampleNodes(const Registry& registry, entt::entity actor) {
    std::vector<NdArray<int, 3>> nodes;
    if (const auto* boundary = registry.try_get<CFemBoundaryDiscretization>(actor)) {
        AppendSampleNodes(*boundary, nodes);
    } else if (const auto* surface = registry.try_get<CFemSurfaceDiscretization>(actor)) {
        AppendSampleNodes(*surface, nodes);
    }
    return nodes;
}

// Only the skinning strategy uses the skeleton, which then needs CGroupMembers and
// CArticulatedProps, and the skin CArticulatedSkinningData.
std::vector<ContactPartition> CreatePartitionsForStrategy(const Registry& registry, entt::entity skin,
                                                          entt::entity skeleton, ContactPartitionStrategy strategy) {
    if (strategy == ContactPartitionStrategy::ArticulatedSkinning) {
        return SkinningPartitions(registry, skin, skeleton);
    }
    TARVO_ASSERT_MSG(strategy == ContactPartitionStrategy::Blending, "Unknown contact partition strategy");
    return BlendingPartitions(registry, skin);
}

std::vector<ContactPartition> InitializeContactPartitions(const Registry& registry, entt::entity skin,
                                                          entt::entity skeleton,
                                                          Span<const ContactPartitionStrategy> strategies) {
    TARVO_ASSERT_MSG(!strategies.empty(), "No strategies for contact partitions");
    if (strategies.empty()) {
        return {};
    }
    std::vector<ContactPartition> result = CreatePartitionsForStrategy(registry, skin, skeleton, strategies[0]);
    for (size_t k = 1; k < strategies.size(); ++k) {
        const std::vector<ContactPartition> next = CreatePartitionsForStrategy(registry, skin, skeleton, strategies[k]);
        // Both lists describe the same samples of the same skin, which lets them be combined.
        // Three strategies fold left to right: the first with the second, then that result with
        // the third.
        result = CombinePartitions(Span<const ContactPartition>(result.data(), result.size()),
                                   Span<const ContactPartition>(next.data(), next.size()));
    }
    return result;
}

} // namespace tarvo
