/*
 * Fills slice 0 of the contact Jacobians of soft, shell and rod actors for both sides of a
 * contact. The colliding side chains a sample map, the root rotation and a node map, while the
 * collider side uses one inverse map over the contact record. SetupDeformableContactJacobians
 * schedules both over the island's actor lists, together with the reduced-order and rod visual
 * mesh set-ups, and waits for all of them. Contact detection must have run before, because the
 * entries point to its records.
 */
#include "step/tarvo_deformable_jacobian_setups.h"

#include <climits>
#include <optional>
#include <variant>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_semaphore.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"

#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "rod/tarvo_rod_skinning.h"
#include "rom/tarvo_soft_rom_contact_jacobians.h"

namespace tarvo::deformable {
namespace {

using Registry = entt::basic_registry<entt::entity>;

// Number of dofs from one node to the next. With a dof offset of 100, the position columns of node
// 2 are 108 to 110 for a rod and 106 to 108 for the other kinds.
template <typename Discretization> constexpr int kNodeDofs = std::is_same_v<Discretization, CFemSegmentDiscretization> ? 4 : 3;

} // namespace

// The excluded tags mark actors whose samples do not follow this plain element map. Dropping an
// exclusion would let this function fill entries that another set-up is meant to fill.
template <typename Tag, typename Discretization>
void SetupCollidingJacobians(entt::get_t<Tag>, entt::exclude_t<TagRomActor, TagSoftSkinnedActor, TagUseVisualMeshContact>,
                             const Discretization& discretization, const CRootTransform& root,
                             const CDofOffset& dofOffset, CCollJacs<CollRole::Colliding>& jacobians) {
    std::visit(
        [&](const auto& fem) {
            using E = typename std::decay_t<decltype(fem)>::ElementType;
            // The dof offset and the root rotation belong to the actor, so one node map and one
            // rotation map serve all its entries. Only the quad map, which takes the collider
            // rotations, is made anew for each entry.
            dmap::DMapDeformable<kNodeDofs<Discretization>> nodes(dofOffset.dofsOffset, 0);
            dmap::DMapRTConst rotation(&root.worldFromLocal.rotation);
            // An actor with up to 256 entries lists them without a heap block.
            InlineFiloAllocator<2048> arena;
            // The arena has to be declared before the array that draws on it, so that it is
            // destroyed after it.
            DynamicArray<CollJacEntry*> entries(&arena);
            // Reserving for the upper bound takes one block from the arena instead of a series of
            // growing ones.
            entries.Reserve(jacobians.value.size());
            for (CollJacEntry& entry : jacobians.value) {
                // Filtering ahead of the parallel loop means that its ranges count only entries
                // with work to do. The pointers stay valid because jacobians.value is not resized
                // while they are in use.
                if (entry._contactType == int32_t(ContactType::Sync) && entry._contact != nullptr && entry._jac) {
                    entries.push_back(&entry);
                }
            }
            const Span<E const> elements(fem.femElements.data(), fem.femElements.size());
            ParallelForRange("deformable::SetupCollidingJacobians Range", 0, int(entries.size()), 2, INT_MAX,
                             [&](int begin, int end) {
                                 for (int i = begin; i < end; ++i) {
                                     CollJacEntry& entry = *entries[size_t(i)];
                                     const ContactDetectionResult& collision = *entry._contact;
                                     const auto& rotations = collision.colliderRotations;
                                     // The columns of a collider's world rotation are the rows of
                                     // its world-to-collider rotation.
                                     dmap::DMapQuad<E> quad(elements,
                                                            Span<const dmap::RotationRows>(rotations.data(), rotations.size()));
                                     // The chain is built from the inside out: the node map
                                     // supplies the dof columns, the root rotation turns them from
                                     // the actor's frame to the world, and the quad map weighs
                                     // them by node and turns them into the collider's frame.
                                     // Swapping two links would change the product.
                                     auto inner = dmap::MakeChain(rotation, nodes);
                                     auto chain = dmap::MakeChain(quad, inner);
                                     Span<ContactJac> slices(entry._jac->data(), entry._jac->size());
                                     chain.ComputeJacobianBlocks(Span<int const>(collision.sampleIndices.data(),
                                                                                 collision.sampleIndices.size()),
                                                                 slices);
                                     // Compression works on the indices that the call above has
                                     // just written, so it comes last. It also needs _jac to hold
                                     // at least one slice.
                                     slices[0].CompressIndices();
                                 }
                             });
        },
        discretization.value);
}

// The soft, shell and rod tags are optional and unread, so one function serves all three lists;
// only the reduced-order tag changes the result. Unlike the colliding side, this one does not look
// at the contact type and takes each entry that has a record and a Jacobian.
void SetupColliderJacobians(ecs::OptionalTag<TagSoftActor>, ecs::OptionalTag<TagShellActor>,
                            ecs::OptionalTag<TagRodActor>, ecs::OptionalTag<TagRomActor> isRom,
                            const CDofOffset& dofOffset, CCollJacs<CollRole::Collider>& jacobians) {
    for (CollJacEntry& entry : jacobians.value) {
        if (entry._contact == nullptr || !entry._jac) {
            continue;
        }
        dmap::DMapInverse map(dofOffset.dofsOffset, entry._contact, bool(isRom), 0);
        Span<ContactJac> slices(entry._jac->data(), entry._jac->size());
        // The sample list is empty because the map was given the contact record itself and takes
        // its points from there.
        map.ComputeJacobianBlocks(Span<int const>(), slices);
        slices[0].CompressIndices();
    }
}

// Only the soft, shell and rod lists are looked at, so an island whose deformables are all
// compounds returns at once.
void SetupDeformableContactJacobians(Registry& registry, const CIslandDescendants& descendants) {
    if (descendants.softActors.empty() && descendants.shellActors.empty() && descendants.rodActors.empty()) {
        return;
    }
    std::optional<TaskSemaphore> own;
    const TaskSemaphore& semaphore = ecs::SemaphoreIfNeeded(true, own);
    const Span<const entt::entity> soft(descendants.softActors);
    const Span<const entt::entity> shell(descendants.shellActors);
    const Span<const entt::entity> rod(descendants.rodActors);
    using ecs::detail::ScheduleInvokeForEachImpl;
    ScheduleInvokeForEachImpl(semaphore, "deformable::SetupCollidingJacobians<TagSoftActor, CFemBoundaryDiscretization>",
                              &SetupCollidingJacobians<TagSoftActor, CFemBoundaryDiscretization>, registry, soft);
    ScheduleInvokeForEachImpl(semaphore, "deformable::SetupCollidingJacobians<TagShellActor, CFemSurfaceDiscretization>",
                              &SetupCollidingJacobians<TagShellActor, CFemSurfaceDiscretization>, registry, shell);
    ScheduleInvokeForEachImpl(semaphore, "deformable::SetupCollidingJacobians<TagRodActor, CFemSegmentDiscretization>",
                              &SetupCollidingJacobians<TagRodActor, CFemSegmentDiscretization>, registry, rod);
    // This pass covers the same soft list as the first one. The exclusion of TagRomActor above
    // keeps the general set-up away from the reduced-order actors in it.
    ScheduleInvokeForEachImpl(semaphore, "rom::SetupCollidingJacobians", &rom::SetupCollidingJacobians, registry, soft);
    ScheduleInvokeForEachImpl(semaphore, "rod::SetupRodVisualMeshCollidingJacobians",
                              &rod::SetupRodVisualMeshCollidingJacobians, registry, rod);
    // The collider passes may run beside the colliding ones on the same actor, because the two
    // roles are separate components and neither pass writes the other's entries.
    ScheduleInvokeForEachImpl(semaphore, "deformable::SetupColliderJacobians (soft)", &SetupColliderJacobians, registry,
                              soft);
    ScheduleInvokeForEachImpl(semaphore, "deformable::SetupColliderJacobians (shell)", &SetupColliderJacobians,
                              registry, shell);
    ScheduleInvokeForEachImpl(semaphore, "deformable::SetupColliderJacobians (rod)", &SetupColliderJacobians, registry,
                              rod);
    // The tasks write into components of the registry, so the Jacobians may be read only after
    // this wait.
    semaphore.Wait();
}

// These lines pair each actor tag with its one discretization; a new pairing needs its own
// instantiation here to be linked from elsewhere.
template void SetupCollidingJacobians<TagSoftActor, CFemBoundaryDiscretization>(
    entt::get_t<TagSoftActor>, entt::exclude_t<TagRomActor, TagSoftSkinnedActor, TagUseVisualMeshContact>,
    const CFemBoundaryDiscretization&, const CRootTransform&, const CDofOffset&, CCollJacs<CollRole::Colliding>&);
template void SetupCollidingJacobians<TagShellActor, CFemSurfaceDiscretization>(
    entt::get_t<TagShellActor>, entt::exclude_t<TagRomActor, TagSoftSkinnedActor, TagUseVisualMeshContact>,
    const CFemSurfaceDiscretization&, const CRootTransform&, const CDofOffset&, CCollJacs<CollRole::Colliding>&);
template void SetupCollidingJacobians<TagRodActor, CFemSegmentDiscretization>(
    entt::get_t<TagRodActor>, entt::exclude_t<TagRomActor, TagSoftSkinnedActor, TagUseVisualMeshContact>,
    const CFemSegmentDiscretization&, const CRootTransform&, const CDofOffset&, CCollJacs<CollRole::Colliding>&);

} // namespace tarvo::deformable
