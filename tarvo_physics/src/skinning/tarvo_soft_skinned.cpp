/*
 * Attaches a soft part to an articulated skeleton: reference positions plus the part's own
 * displacement are blended by the bones into a posed layer, where gravity, inertia and stress can
 * be assembled. InitSkinnedActor creates the components, the stage functions refresh posed
 * displacement and velocity, and UpdateJacobiansPipeline then refreshes Js (posed nodes by part
 * dofs) and Jq (by skeleton dofs). EntityAssembleBody uses both to carry the posed block to the
 * part, the skeleton and their coupling. Parts on one skeleton add into one matrix, so
 * PrepareHessianTurns must run before a derivative assembly.
 */
#include "skinning/tarvo_soft_skinned.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "contact/tarvo_contact.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rom/tarvo_soft_rom_components.h"
#include "articulated/tarvo_skinned_maps.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::skinned {

void InitializeOnce(Registry& registry) {
    ecs::RegisterComponent<CSkinnedComposition>(registry);
    ecs::RegisterComponent<CNodePositions>(registry);
    ecs::RegisterComponent<CSoftSkinnedAssemblyScratchMemory>(registry);
    ecs::RegisterComponent<CSoftSkinnedJacobianDynamic>(registry);
    ecs::RegisterComponent<CSoftSkinnedJacobianRest>(registry);
    ecs::RegisterComponent<CSoftAttachmentLinks>(registry);
    ecs::RegisterComponent<CSkinnedHessianTurn>(registry);
}

namespace {

// The part's own displacement, before the bones act on it.
template <TimeStep S>
using UnposedDisplacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, S>;

// Rows x cols, storage replaced (uncleared) only when the element count changes.
void SizeScratch(Matrix<float, -1, -1, krylov::Direction::RowMajor>& m, int32_t rows, int32_t cols) {
    // The shape is compared, not just the size, so going from 4 x 6 to 6 x 4 passes through Resize
    // too. Callers must overwrite the contents, as earlier values may still be there.
    if (m.Rows() != rows || m.Cols() != cols) {
        m.Resize(rows, cols);
    }
}

// The coupling block of a part with nS dofs on a skeleton with nA: two gradient pieces (zeros)
// and the two off-diagonal pieces, nS x nA and nA x nS, each carrying a view of the other.
void MakeInteractionBlock(CSkinnedInteractionSnle& block, int32_t nS, int32_t nA) {
    block.residuals.resize(2);
    block.residuals[kSoftIdx].values.Resize(nS);
    block.residuals[kSoftIdx].values.SetZero();
    block.residuals[kArticulatedIdx].values.Resize(nA);
    block.residuals[kArticulatedIdx].values.SetZero();
    block.dresiduals.clear();
    block.dresiduals.reserve(2);
    // The push order fixes the slots: the nS x nA piece comes first and the nA x nS piece second,
    // as kSoftIdx and kArticulatedIdx expect. With nS = 300 and nA = 7 the pieces are 300 x 7 and
    // 7 x 300.
    for (const auto& [rows, cols] : {std::pair{nS, nA}, std::pair{nA, nS}}) {
        Matrix<float, -1, -1> zeros(rows, cols);
        zeros.SetZero();
        SnleDResidualPiece piece;
        piece.matrix = DResidualMatrix{std::in_place_type<Matrix<float, -1, -1>>, std::move(zeros)};
        block.dresiduals.push_back(std::move(piece));
    }
    // Views after both matrices have their final place.
    block.dresiduals[kSoftIdx].symmetricPair = MakeDResidualView(block.dresiduals[kArticulatedIdx].matrix);
    block.dresiduals[kArticulatedIdx].symmetricPair = MakeDResidualView(block.dresiduals[kSoftIdx].matrix);
}

} // namespace

// Needs a soft actor that already has its shape, dofs and own solver block, and a skeleton that
// exists. The order is conflict checks, link to the skeleton, skinned mesh and contact, storage
// for the posed terms, and last a first posed update. An error ends the setup early, and
// components emplaced up to then stay on the entity.
void InitSkinnedActor(Registry& registry, entt::entity e, const SoftSkinnedActorParams& params, bool withContact,
                      ActorHandle skeletonHandle, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    TARVO_ASSERT_MSG(registry.all_of<TagSoftActor const>(e), "Not a soft actor.");
    TARVO_ASSERT_MSG((registry.any_of<CDofPositionsBC, TagRomActorFixRigidTransformInSolve>(e)),
                     "Soft skinned actor must have Dirichlet boundary conditions or it must be a ROM with no rigid "
                     "dofs");
    TARVO_ASSERT_MSG(!registry.all_of<RecenteringParams>(e), "Soft skinned actor must have recentering disabled");

    // A term is either the part's own (unposed) or the skinned body's (posed), never both; gravity
    // acts only on the posed positions.
    if (registry.all_of<TagUseGravity>(e)) {
        // At this point the TagUse tags can only stand for the part's own unposed terms. The
        // checks must therefore come before the code below, which emplaces the same tags for the
        // posed terms.
        TARVO_SET_ERROR(error, "Soft skinned actor cannot use unposed gravity");
    }
    if (registry.all_of<TagUseInertia>(e) && params.hasInertia) {
        TARVO_SET_ERROR(error, "Soft skinned actor cannot use both posed and unposed inertia");
    }
    if (registry.all_of<TagUseStress>(e) && params.hasStress) {
        TARVO_SET_ERROR(error, "Soft skinned actor cannot use both posed and unposed stress");
    }
    if (!error.IsOK()) {
        return;
    }

    auto& composition = registry.emplace<CSkinnedComposition>(e);
    // A separate error object: a handle that does not resolve is treated as a programming mistake
    // and asserted, not reported through the caller's error.
    Error lookup;
    const entt::entity skeleton = GetEntity(registry, skeletonHandle, lookup);
    TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
    TARVO_ASSERT_MSG(registry.all_of<TagArticulatedActor const>(skeleton), "Not an articulated actor.");
    composition.articulatedEntity = skeleton;
    composition.articulatedHandle = skeletonHandle;
    registry.emplace<TagSoftSkinnedActor>(e);
    if (!error.IsOK()) {
        return;
    }

    {
        const std::shared_ptr<const TetrahedralMeshShape> shape =
            std::dynamic_pointer_cast<const TetrahedralMeshShape>(registry.get<CShape>(e).shape);
        TARVO_ASSERT_MSG(shape != nullptr, "Invalid soft shape.");
        InitSkinnedMesh(registry, e, skeleton, shape, error);
        if (error.IsOK()) {
            // Three coordinates per node, so 100 nodes take 300 floats. The active-node path of
            // UpdatePosedDisplacement writes into this vector without resizing it.
            registry.emplace<CNodePositions>(e).positions.Resize(3 * shape->GetMesh()->GetNumNodes());
            if (withContact) {
                TARVO_ASSERT_MSG(registry.all_of<CFemBoundaryDiscretization>(e),
                                 "Soft skinned actor with contact must have a boundary discretization");
                // Every sample is partitioned by the links that skin its nodes, as on a skin.
                const ContactPartitionStrategy strategies[] = {ContactPartitionStrategy::ArticulatedSkinning};
                const ContactParams contact = registry.get<ContactParams>(e);
                // The number of surface samples is elements times quadrature points per element,
                // for example 200 elements with 3 points give 600. The visit is needed because the
                // point count is a constant of the element type held in the variant.
                const int32_t samples = std::visit(
                    [](const auto& fem) {
                        using E = typename std::decay_t<decltype(fem)>::ElementType;
                        return int32_t(fem.femElements.size()) * int32_t(E::kNumQuadraturePoints);
                    },
                    registry.get<CFemBoundaryDiscretization>(e).value);
                InitCollidingSkinMesh(registry, e, skeleton, *shape, Span<const ContactPartitionStrategy>(strategies, 1),
                                      contact, samples);
            }
        }
    }
    if (!error.IsOK()) {
        return;
    }

    // A part without posed terms gets none of the storage below. HasSkinnedAssemblyParts then
    // returns false for it, and EntityAssembleBody leaves at once.
    if (params.hasGravity || params.hasInertia || params.hasStress) {
        const int32_t n = registry.get<CTetrahedralMesh>(e).mesh->GetNumNodes();
        // Velocities of the posed layer exist for posed inertia alone. The stage functions ask for
        // these components by reference, so having them is what makes a part take part in the
        // velocity updates.
        if (params.hasInertia) {
            registry.emplace<SkinnedVelocity<TimeStep::Current>>(e, 3 * n);
            registry.emplace<SkinnedVelocity<TimeStep::Previous>>(e, 3 * n);
            registry.emplace<SkinnedVelocity<TimeStep::StageStart>>(e, 3 * n);
            registry.emplace<SkinnedVelocitySlices>(e, 3 * n);
        }
        // The tag says that a term is used and the flag here says that it acts on the posed layer;
        // SkinnedTermsOf reads the two together. Plain emplace needs the tag to be absent, which
        // the conflict checks above have ensured.
        auto& energy = registry.get<CSkinnedEnergy>(e);
        if (params.hasGravity) {
            registry.emplace<TagUseGravity>(e);
            energy.hasGravity = true;
        }
        if (params.hasInertia) {
            registry.emplace<TagUseInertia>(e);
            energy.hasInertia = true;
        }
        if (params.hasStress) {
            registry.emplace<TagUseStress>(e);
            energy.hasStress = true;
            auto& posed = registry.get<CSkinnedDisplacement<TimeStep::Current>>(e);
            // The reference holds a raw pointer and a length into the posed displacement, so the
            // stress is evaluated there. It goes stale if that vector is ever reallocated.
            registry.emplace_or_replace<CStressDisplacementRef>(e, CStressDisplacementRef{posed.Size(), posed.Data()});
        }

        // A copy of the part's full derivative, moved into the posed block. The posed terms so get
        // a matrix of the same form and sparsity without sharing storage with the part's own.
        DResidualMatrix storage = registry.get<CActorSnle>(e).fullDResidual;
        auto& unposed = registry.emplace<CSoftSkinnedUnposedSnle>(e, std::move(storage));
        // Assembled into by the posed terms and carried over by the Jacobians: never a block of
        // the island's system itself.
        unposed.useInSolver = false;

        // The coupling blocks are sized from these counts, so both actors must have their final
        // dof sizes by now.
        const int32_t nS = registry.get<CActorDofInfo>(e).dofsSize;
        const int32_t nA = registry.get<CActorDofInfo>(skeleton).dofsSize;
        MakeInteractionBlock(registry.emplace<CSkinnedInteractionSnle>(e), nS, nA);
        registry.emplace<CSkinnedHessianTurn>(e);

        // The derivative of a node's unposed position by its own displacement is the identity,
        // because the position is reference plus displacement. The bones' blend is applied to
        // these blocks later to get the posed Jacobian.
        auto& rest = registry.emplace<CSoftSkinnedJacobianRest>(e);
        rest.value.Resize(3 * n);
        float* blocks = rest.value.Data();
        for (int32_t i = 0; i < n; ++i) {
            for (int k = 0; k < 9; ++k) {
                // Of the nine entries of a 3 x 3 block, k = 0, 4 and 8 are the diagonal.
                blocks[9 * i + k] = (k % 4 == 0) ? 1.0f : 0.0f;
            }
        }
        // A reduced part has a dense 3n x r Jacobian, since each mode can move each node. A full
        // part needs one 3 x 3 block per node, stored as three columns. The flag has to agree with
        // this choice, because UpdateJacobiansPipeline expects block-diagonal storage exactly when
        // there is no basis.
        const auto* rom = registry.try_get<rom::CRomJacobian>(e);
        auto& dynamic = rom != nullptr ? registry.emplace<CSoftSkinnedJacobianDynamic>(e, false, 3 * n, rom->Cols())
                                       : registry.emplace<CSoftSkinnedJacobianDynamic>(e, true, 3 * n, 3);

        auto& scratch = registry.emplace<CSoftSkinnedAssemblyScratchMemory>(e);
        const auto& blockSparse = std::get<0>(registry.get<CSoftSkinnedUnposedSnle>(e).fullDResidual);
        // The row pointers of the block matrix hold one entry more than its block rows: 101
        // entries mean 100 blocks and 300 scalar rows. The test for empty keeps an unfilled matrix
        // from giving -3.
        const int32_t rows = blockSparse._ptr.empty() ? 0 : 3 * (int32_t(blockSparse._ptr.size()) - 1);
        SizeScratch(scratch.skeletonBlock, rows, registry.get<CArticulatedSkinningData>(e).positionsWrtDofs.Cols());
        // This buffer takes the product of the posed derivative with a dense Js. A block-diagonal
        // Js is applied without such an intermediate. Unlike skeletonBlock, it is not sized again
        // during assembly.
        if (!std::holds_alternative<VariantJacobian::MatrixBlockDiag>(dynamic._value)) {
            SizeScratch(scratch.dynamicBlock, rows, dynamic.Cols());
        }
    }

    // The posed layer matches the skeleton's pose before the first step.
    auto* skinning = registry.try_get<CArticulatedSkinningData>(e);
    auto* comp = registry.try_get<CSkinnedComposition>(e);
    auto* unposedCurrent = registry.try_get<UnposedDisplacement<TimeStep::Current>>(e);
    auto* posedCurrent = registry.try_get<CSkinnedDisplacement<TimeStep::Current>>(e);
    auto* positions = registry.try_get<CNodePositions>(e);
    if (skinning != nullptr && comp != nullptr && unposedCurrent != nullptr && posedCurrent != nullptr &&
        positions != nullptr) {
        // HonourActiveNodes is false, so all nodes are posed here even if the actor already has a
        // list of active ones.
        UpdatePosedDisplacement<TimeStep::Current, false>(registry, *comp, *skinning, *unposedCurrent, *posedCurrent,
                                                          *positions, registry.try_get<CActiveUniqueNodes>(e));
    }
}

// Computes d = blend(X + u) - X for each node, with the skeleton's link transforms of the same
// time slice S. For X = 2, u = 0.5 and a bone that only shifts by 3, the posed position is 5.5 and
// d is 3.5. The unposed position X + u stays in positions, where the skeleton Jacobian reads it
// afterwards.
template <TimeStep S, bool HonourActiveNodes>
void UpdatePosedDisplacement(const Registry& registry, const CSkinnedComposition& composition,
                             const CArticulatedSkinningData& skinning, const UnposedDisplacement<S>& unposed,
                             CSkinnedDisplacement<S>& posed, CNodePositions& positions,
                             const CActiveUniqueNodes* active) {
    const auto& links = registry.get<CArticulatedLinkTransforms<S>>(composition.articulatedEntity).value;
    const Span<const TransformRT> bones(links.data(), links.size());
    const Matrix<float, -1, 1>& X = skinning.referencePositions;
    // No list and an empty list both lead to an empty span, and that means all nodes, not none.
    const Span<const int> nodes = HonourActiveNodes && active != nullptr
                                      ? Span<const int>(active->nodes.data(), active->nodes.size())
                                      : Span<const int>();
    const float* u = unposed.Data();
    const float* x = X.Data();
    float* d = posed.Data();
    if (!nodes.empty()) {
        float* p = positions.positions.Data();
        // Only listed nodes are written; the others keep the positions and posed displacements of
        // an earlier pass. positions must already have its full length, which InitSkinnedActor
        // provides.
        for (const int v : nodes) {
            for (int k = 0; k < 3; ++k) {
                p[3 * v + k] = x[3 * v + k] + u[3 * v + k];
            }
        }
        skinning.skinningTransform.Transform(
            bones, DSkinningTransform::ConstVector(p, positions.positions.Rows()),
            DSkinningTransform::Vector(d, posed.Size()), nodes);
        // The transform leaves world positions in d, so the reference is taken off once per node.
        // The list must be free of duplicates: a node listed twice would lose X twice.
        for (const int v : nodes) {
            for (int k = 0; k < 3; ++k) {
                d[3 * v + k] -= x[3 * v + k];
            }
        }
        return;
    }
    const int32_t count = X.Rows();
    if (positions.positions.Rows() != count) {
        positions.positions.Resize(count);
    }
    float* p = positions.positions.Data();
    // Bounded by both lengths, so neither vector is read past its end.
    const int32_t m = std::min(count, unposed.Size());
    for (int32_t i = 0; i < m; ++i) {
        p[i] = x[i] + u[i];
    }
    skinning.skinningTransform.Transform(bones, DSkinningTransform::ConstVector(p, count),
                                         DSkinningTransform::Vector(d, posed.Size()), Span<const int>());
    // In the full pass too, d holds world positions until this loop turns them back into
    // displacements.
    for (int32_t i = 0; i < std::min(count, posed.Size()); ++i) {
        d[i] -= x[i];
    }
}

#define TARVO_POSED_UPDATE(S, H)                                                                                       \
    template void UpdatePosedDisplacement<S, H>(const Registry&, const CSkinnedComposition&,                            \
                                                const CArticulatedSkinningData&, const UnposedDisplacement<S>&,         \
                                                CSkinnedDisplacement<S>&, CNodePositions&, const CActiveUniqueNodes*);
// These three combinations are the ones used in this file: stage start with active nodes, current
// with active nodes, and current over all nodes. Another combination needs its own line here
// before other source files can link against it.
TARVO_POSED_UPDATE(TimeStep::StageStart, true)
TARVO_POSED_UPDATE(TimeStep::Current, true)
TARVO_POSED_UPDATE(TimeStep::Current, false)
#undef TARVO_POSED_UPDATE


// ---- stage systems

namespace {

void CopyInto(Matrix<float, -1, 1>& dst, const Matrix<float, -1, 1>& src) {
    // Copies the common leading part and never resizes the destination; entries of a longer
    // destination keep their values.
    const int32_t n = std::min(dst.Rows(), src.Rows());
    std::copy(src.Data(), src.Data() + n, dst.Data());
}

using SkinnedDisplacementMetadata = DisplacementVectorMetadata<DisplacementLayer::Skinned>;
using SkinnedVelocityMetadata = VelocityVectorMetadata<DisplacementLayer::Skinned>;

} // namespace

void EntityIncrementStep(PartFilter, SkinnedVelocity<TimeStep::Current>& current,
                         SkinnedVelocity<TimeStep::Previous>& previous) {
    // The copy must come first, because the next line wipes the velocity that becomes the previous
    // one.
    CopyInto(previous.value, current.value);
    current.value.SetZero();
}

void EntityPreFirstStage(PartFilter, const CTimeIntegratorState& intState,
                         const SkinnedVelocity<TimeStep::Previous>& previous, SkinnedVelocitySlices& slices) {
    // The starting velocity of the step is the previous one, so EntityIncrementStep has to run
    // before this.
    integration::PrepareFirstStageSlices<SkinnedVelocityMetadata>(intState, slices, previous);
}

void EntityPostStage(PartFilter, const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     CSkinnedDisplacement<TimeStep::Current>& current, SkinnedVelocity<TimeStep::Current>& velocity,
                     SkinnedVelocitySlices& slices) {
    // After divergence the posed state is zeroed before the slice is stored, so that the slice
    // holds zeros and not the values of the failed stage.
    if (status.stageStatus == ConvergenceStatus::Diverged) {
        current.value.SetZero();
        velocity.value.SetZero();
    }
    // A negative stage index is clamped to slot 0, and an index past the end stores nothing: with
    // 2 slices, index 2 is ignored.
    const size_t k = size_t(std::max(intState.stageIndex, 0));
    if (k < slices.stages.size()) {
        CopyInto(slices.stages[k].value, velocity.value);
    }
}

namespace {

template <TimeStep S, bool HonourActiveNodes> void PosedDisplacementPass(Registry& registry, Span<const entt::entity> parts) {
    for (const entt::entity e : parts) {
        // The references name what the update needs on an entity; the active-node list is taken by
        // pointer because it is optional.
        ecs::TryInvokeOnEntity(registry, e,
                               [&registry](const CArticulatedSkinningData& skinning, const CSkinnedComposition& composition,
                                           const UnposedDisplacement<S>& unposed, CSkinnedDisplacement<S>& posed,
                                           CNodePositions& positions, const CActiveUniqueNodes* active) {
                                   UpdatePosedDisplacement<S, HonourActiveNodes>(registry, composition, skinning, unposed,
                                                                                 posed, positions, active);
                               });
    }
}

} // namespace

void PreStagePipeline(Registry& registry, Span<const entt::entity> parts) {
    // The posed displacement at the start of the stage is the base that UpdateDerivedStatePipeline
    // subtracts to get the velocity. It uses the skeleton's stage-start transforms, so these must
    // be up to date when this runs.
    PosedDisplacementPass<TimeStep::StageStart, true>(registry, parts);
    for (const entt::entity e : parts) {
        ecs::TryInvokeOnEntity(registry, e,
                               [](PartFilter, const CTimeIntegratorState& intState, const SkinnedVelocitySlices& slices,
                                  SkinnedVelocity<TimeStep::StageStart>& stageStart) {
                                   // Parts with posed inertia also need the stage-start velocity,
                                   // which AssemblePosedBlock hands to the body assembly.
                                   integration::PrepareStageSlices<SkinnedVelocityMetadata>(intState, slices, stageStart);
                               });
    }
}

void UpdateDerivedStatePipeline(Registry& registry, Span<const entt::entity> parts) {
    // Comes first, since the velocities below are differences of the displacements that it writes.
    PosedDisplacementPass<TimeStep::Current, true>(registry, parts);
    for (const entt::entity e : parts) {
        ecs::TryInvokeOnEntity(registry, e,
                               [](PartFilter, const CTimeIntegratorState& intState,
                                  const CSkinnedDisplacement<TimeStep::StageStart>& stageStart,
                                  const CSkinnedDisplacement<TimeStep::Current>& current,
                                  SkinnedVelocity<TimeStep::Current>& velocity) {
                                   const int32_t n = current.Size();
                                   if (velocity.Size() != n) {
                                       velocity.value.Resize(n);
                                   }
                                   // The velocity is the change of posed displacement over the
                                   // stage: from 0.3 to 0.5 in a step of 0.01 gives 20. The stage
                                   // step must not be zero.
                                   const float w = 1.0f / intState.stageStepSize;
                                   const float* d = current.Data();
                                   const float* d0 = stageStart.Data();
                                   float* v = velocity.Data();
                                   const int32_t m = std::min(n, stageStart.Size());
                                   // Runs over the whole vector, also when the pass above was
                                   // limited to active nodes; the other nodes use the
                                   // displacements they already had.
                                   for (int32_t k = 0; k < m; ++k) {
                                       v[k] = w * (d[k] - d0[k]);
                                   }
                               });
    }
}

void PostLastStagePipeline(Registry& registry, Span<const entt::entity> parts) {
    // All nodes are posed here, so nodes that the active list left out during the solve also end
    // the step at the skeleton's final pose.
    PosedDisplacementPass<TimeStep::Current, false>(registry, parts);
    for (const entt::entity e : parts) {
        ecs::TryInvokeOnEntity(registry, e,
                               [](PartFilter, const CTimeIntegratorState& intState, const SkinnedVelocitySlices& slices,
                                  SkinnedVelocity<TimeStep::Current>& current) {
                                   // Replaces the velocity of the last stage by the one that the
                                   // integrator forms from the stored slices, which
                                   // EntityPostStage must have filled by then.
                                   integration::FinalizeLastStageSlices<SkinnedVelocityMetadata>(intState, slices,
                                                                                                current);
                               });
    }
}

// Refreshes both Jacobians of the posed positions. Jq is the derivative by bone transforms times
// the skeleton's own Jacobian, and Js is the blended rest Jacobian, times the basis for a reduced
// part. The posed pass must have run before, because the derivative by the bones is taken at the
// positions stored there.
void UpdateJacobiansPipeline(Registry& registry, Span<const entt::entity> parts) {
    if (parts.empty()) {
        return;
    }
    // As in UpdatePosedDisplacement, an empty span stands for all nodes.
    const auto nodesOf = [](const CActiveUniqueNodes* active) {
        return active != nullptr ? Span<const int>(active->nodes.data(), active->nodes.size()) : Span<const int>();
    };
    const auto linksOf = [&registry](const CSkinnedComposition& composition) {
        const auto& links = registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(composition.articulatedEntity).value;
        return Span<const TransformRT>(links.data(), links.size());
    };
    // The skeletons' Jacobians at their pose, before the parts read them together: a step leaves
    // a robot stepped in its joint coordinates with a stale one.
    for (const entt::entity part : parts) {
        const auto* composition = registry.try_get<CSkinnedComposition>(part);
        if (composition != nullptr && registry.all_of<CArticulatedJacobian>(composition->articulatedEntity)) {
            // Runs one part after another before any task starts, so tasks of parts that share a
            // skeleton only read its Jacobian.
            articulated::compound::CurrentJacobian(registry, composition->articulatedEntity);
        }
    }
    {
        TaskSemaphore semaphore(0);
        ecs::detail::ScheduleInvokeForEachImpl(
            semaphore, "Compute soft skinned Jacobian wrt skeleton",
            [&](const CSkinnedComposition& composition, const CNodePositions& positions,
                CArticulatedSkinningData& skinning, const CActiveUniqueNodes* active) {
                // First the derivative by the bones at the current pose, then the product below;
                // the product would otherwise combine an old derivative with a new skeleton
                // Jacobian.
                articulated::compound::ResolveSkinningJacobianDBones(linksOf(composition), positions.positions,
                                                                     skinning, active);
                const auto& jacobian = registry.get<CArticulatedJacobian>(composition.articulatedEntity).value;
                // Chain rule: 3n rows by bone parameters, times bone parameters by nA joint dofs,
                // gives the 3n x nA matrix positionsWrtDofs.
                MultiplySparseDense(skinning.positionsWrtDofs, skinning.positionsWrtBones,
                                    Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>(
                                        jacobian.Data(), jacobian.Rows(), jacobian.Cols()));
            },
            registry, parts);
        // The tasks capture locals by reference, so this scope may not end before they do. The
        // next group also reads the skinning data that this one writes.
        semaphore.Wait();
    }
    {
        TaskSemaphore semaphore(0);
        ecs::detail::ScheduleInvokeForEachImpl(
            semaphore, "Compute soft skinned Jacobian wrt soft",
            [&](const CSkinnedComposition& composition, const CSoftSkinnedJacobianRest& rest,
                const CArticulatedSkinningData& skinning, CSoftSkinnedJacobianDynamic& dynamic,
                const rom::CRomJacobian* basis, const CActiveUniqueNodes* active) {
                const Span<const int> nodes = nodesOf(active);
                const DSkinningTransform::ConstRows3 in(rest.value.Data(), rest.value.Rows());
                if (basis == nullptr) {
                    TARVO_ASSERT_MSG(std::holds_alternative<VariantJacobian::MatrixBlockDiag>(dynamic._value),
                                     "Jacobian must be block-diag");
                    auto& blocks = std::get<VariantJacobian::MatrixBlockDiag>(dynamic._value);
                    // For a full part the blended 3 x 3 blocks are already the Jacobian and are
                    // written straight into the component.
                    skinning.skinningTransform.DTransform(linksOf(composition), in,
                                                          DSkinningTransform::Rows3(blocks.Data(), blocks.Rows()), nodes);
                    return;
                }
                // Holds the blended blocks before the basis is applied. With an active list only
                // the blocks of listed nodes are set, which is enough because the product below
                // gets the same list.
                VariantJacobian::MatrixBlockDiag scratch(rest.value.Rows());
                skinning.skinningTransform.DTransform(linksOf(composition), in,
                                                      DSkinningTransform::Rows3(scratch.Data(), scratch.Rows()), nodes);
                TARVO_ASSERT_MSG(std::holds_alternative<VariantJacobian::DenseJacobian>(dynamic._value),
                                 "Jacobian must be dense");
                auto& dense = std::get<VariantJacobian::DenseJacobian>(dynamic._value);
                MultiplyJacobians<3>(Matrix<const float, -1, 3, krylov::Direction::RowMajor, krylov::Ownership::View>(
                                         scratch.Data(), scratch.Rows()),
                                     *basis,
                                     Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>(
                                         dense.Data(), dense.Rows(), dense.Cols()),
                                     nodes);
            },
            registry, parts);
        semaphore.Wait();
    }
}



// ---- colliding contact Jacobians

namespace {

// Fills the contact Jacobian of one collision by chaining maps: from surface samples to nodes,
// through the skinning, and on to the part's own dofs. The skinning map also opens the branch to
// the skeleton, so one entry gets slices for both sets of dofs.
template <typename E, typename OwnMap>
void SetupEntry(const FemDiscretization<E>& elements, const CContactPartitions& partitions,
                const CArticulatedSkinningData& skinning, int32_t skeletonOffset, Span<const RotationRows> bones,
                OwnMap& own, CollJacEntry& entry) {
    const ContactDetectionResult& collision = *entry._contact;
    const ContactPartition& partition = partitions.partitions[size_t(collision.partitionIndex)];
    // InitSkinnedActor registers ArticulatedSkinning as the only partition strategy, so its index
    // groups are descriptor 0. Another kind of descriptor in that place would make std::get throw.
    const IndexGroupsDescriptor& columns = std::get<IndexGroupsDescriptor>(partition.descriptors.at(0));
    const articulated::JacobianMatrix& S = skinning.positionsWrtDofs;
    // The skeleton side reads Jq, restricted to the columns of this partition, and places them
    // from the skeleton's dof offset in the global system.
    dmap::DMapSkinning<true> skin(1, dmap::SkinJacobianView(S.Data(), S.Rows(), S.Cols()),
                                  Span<int const>(columns.indices.data(), columns.indices.size()), skeletonOffset,
                                  &skinning.skinningData, bones);
    const auto& rotations = collision.colliderRotations;
    dmap::DMapQuad<E> quad(Span<E const>(elements.femElements.data(), elements.femElements.size()),
                           Span<const dmap::RotationRows>(rotations.data(), rotations.size()));
    auto inner = dmap::MakeChain(skin, own);
    auto chain = dmap::MakeChain(quad, inner);
    Span<ContactJac> slices(entry._jac->data(), entry._jac->size());
    chain.ComputeJacobianBlocks(Span<int const>(collision.sampleIndices.data(), collision.sampleIndices.size()), slices);
    // The indices are compressed after the chain has filled the slices, since the blocks are
    // computed against the uncompressed ones.
    slices[0].CompressIndices();
    slices[1].CompressIndices();
}

} // namespace

// Collects the entries that still need filling and fills them in parallel. Each index writes its
// own entry, while elements, partitions, skinning data and bone rotations are shared and
// read-only, so no locking is needed.
void SetupCollidingJacobians(const Registry& registry, const CSkinnedComposition& composition, const CDofOffset& offset,
                             const CContactPartitions& partitions, const CFemBoundaryDiscretization& boundary,
                             const CArticulatedSkinningData& skinning, const rom::CRomJacobian* basis,
                             CCollJacs<CollRole::Colliding>& jacobians) {
    InlineFiloAllocator<2048> arena;
    DynamicArray<CollJacEntry*> entries(&arena);
    entries.reserve(jacobians.value.size());
    AppendEntriesToFill(jacobians, entries);
    // Without entries there is no use for the bone rotations, so the work below is skipped.
    if (entries.empty()) {
        return;
    }
    const int32_t skeletonOffset = registry.get<CDofOffset>(composition.articulatedEntity).dofsOffset;
    const auto& links = registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(composition.articulatedEntity).value;
    // Computed once at the skeleton's current pose and shared by all entries. The vector must
    // outlive the parallel loop, which sees it through a span.
    const std::vector<RotationRows> bones = dmap::BoneRotations(links, skinning.skinningTransform);
    const Span<const RotationRows> boneSpan(bones.data(), bones.size());
    std::visit(
        [&](const auto& fem) {
            ParallelForRange("skinned::SetupCollidingJacobians", 0, int(entries.size()), 1, INT_MAX,
                             [&](int first, int end) {
                                 for (int i = first; i < end; ++i) {
                                     // A reduced part maps nodes to its modes through the basis; a
                                     // full part has three dofs of its own per node. Both place
                                     // their columns from the part's dof offset.
                                     if (basis != nullptr) {
                                         dmap::DMapRom own(0, basis, offset.dofsOffset);
                                         SetupEntry(fem, partitions, skinning, skeletonOffset, boneSpan, own,
                                                    *entries[size_t(i)]);
                                     } else {
                                         dmap::DMapDeformable<3> own(offset.dofsOffset, 0);
                                         SetupEntry(fem, partitions, skinning, skeletonOffset, boneSpan, own,
                                                    *entries[size_t(i)]);
                                     }
                                 }
                             });
        },
        boundary.value);
}

// Has to follow UpdateJacobiansPipeline, because the entries are built from positionsWrtDofs at
// the current pose.
void SetupContactJacobians(Registry& registry, Span<const entt::entity> parts) {
    if (parts.empty()) {
        return;
    }
    TaskSemaphore semaphore(0);
    ecs::detail::ScheduleInvokeForEachImpl(
        semaphore, "skinned::SetupCollidingJacobians",
        [&registry](PartFilter, const CSkinnedComposition& composition, const CDofOffset& offset,
                    const CContactPartitions& partitions, const CFemBoundaryDiscretization& boundary,
                    const CArticulatedSkinningData& skinning, const rom::CRomJacobian* basis,
                    CCollJacs<CollRole::Colliding>& jacobians) {
            SetupCollidingJacobians(registry, composition, offset, partitions, boundary, skinning, basis, jacobians);
        },
        registry, parts);
    // Keeps the captured registry and the semaphore alive until all parts are done, so contact
    // assembly after this call finds filled entries.
    semaphore.Wait();
}

// ---- body assembly

void PrepareHessianTurns(Registry& registry, Span<const entt::entity> parts, const AssemblyParams& params) {
    // Turns order additions to skeleton matrices and nothing else, so a request without the
    // derivative raises none.
    if (!params.assembleDResidual) {
        return;
    }
    // For each skeleton, the last part seen so far. Parts A, B and C with A and C on one skeleton
    // and B on another get previous = none, none and A.
    std::vector<std::pair<entt::entity, entt::entity>> lastOfSkeleton;
    for (const entt::entity e : parts) {
        auto* turn = registry.try_get<CSkinnedHessianTurn>(e);
        const auto* composition = registry.try_get<CSkinnedComposition>(e);
        // A part without posed terms has no turn component. It stays out of the chain, so no other
        // part waits for it.
        if (turn == nullptr || composition == nullptr) {
            continue;
        }
        entt::entity previous = entt::null;
        auto it = std::find_if(lastOfSkeleton.begin(), lastOfSkeleton.end(),
                               [&](const auto& entry) { return entry.first == composition->articulatedEntity; });
        if (it == lastOfSkeleton.end()) {
            lastOfSkeleton.emplace_back(composition->articulatedEntity, e);
        } else {
            previous = it->second;
            it->second = e;
        }
        // A turn that is still raised means that an earlier assembly was prepared but never ran
        // for this part.
        TARVO_ASSERT_MSG(!turn->raised, "A part's turn is raised twice.");
        turn->previous = previous;
        // The count stays above zero until EndTurn calls Done, and this is what the next part of
        // the skeleton waits on. Every part raised here must therefore go through
        // EntityAssembleBody, and the turns must be raised before the assembly tasks start.
        turn->added.Add(1);
        turn->raised = true;
    }
}

namespace {

using RowView = Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>;
using ConstRowView = Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>;
using ConstColumn = Matrix<const float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
using Column = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;
using OnePointElement = tetrahedral::Pk3DElement<1, 1>;
using FourPointElement = tetrahedral::Pk3DElement<1, 4>;

// The part's own turn is over: the next part of its skeleton may add.
void EndTurn(CSkinnedHessianTurn* turn) {
    // The flag makes a second call harmless: ProjectPosedDResidual ends the turn early, and the
    // guard in EntityAssembleBody calls this again on the way out. Done must match the single Add.
    if (turn != nullptr && turn->raised) {
        turn->raised = false;
        turn->added.Done(1);
    }
}

// H Jq for H block-sparse (3n x 3n) and Jq dense row-major (3n x nA).
void MultiplyBlockSparseDense(const VariantJacobian::ConstBlockSparse& h, const ConstRowView& jq, RowView out) {
    // With nothing to multiply, out is left as it was.
    if (h.BlockRows() == 0 || jq.Cols() == 0) {
        return;
    }
    // The result is assigned, not added, so the scratch memory needs no clearing beforehand.
    h.AccessorApplyToRange(details::RowMajorAccessor<const float>{jq.Data(), jq.Cols()},
                           details::DestinationAccessor<details::DestOp::Assign, details::RowMajorAccessor<float>>{
                               {out.Data(), out.Cols()}},
                           0, h.Rows(), jq.Cols());
}

// Which terms the part's posed block (at its skinned world positions) and its own unposed block carry.
struct SkinnedTerms {
    // A posed flag and the unposed flag of the same term are never both set, as SkinnedTermsOf
    // derives them from one tag and one switch. Gravity has no unposed form here.
    bool posedGravity = false;
    bool posedInertia = false;
    bool posedStress = false;
    bool unposedInertia = false;
    bool unposedStress = false;
    bool isRom = false;
};

// Lists the part's components that the assembly fetches unconditionally with registry.get. A new
// get on the part needs its type added here. Components that may be absent, such as the turn, the
// velocities and the active elements, are looked up separately, and those of the skeleton are not
// checked.
bool HasSkinnedAssemblyParts(const Registry& registry, entt::entity e) {
    return registry
        .all_of<CSkinnedEnergy, CLocal2GlobalMap, CNodalBasedStructure, FemDiscretization<OnePointElement>,
                FemDiscretization<FourPointElement>, CSoftMaterialParams, CMassMatrix, CDofOffset, CSkinnedComposition,
                CTimeIntegratorState, CArticulatedSkinningData, CSoftSkinnedJacobianDynamic,
                CSkinnedDisplacement<TimeStep::Current>, CSkinnedDisplacement<TimeStep::StageStart>,
                CSoftSkinnedAssemblyScratchMemory, CActorSnle, CSoftSkinnedUnposedSnle, CSkinnedInteractionSnle>(e);
}

SkinnedTerms SkinnedTermsOf(const Registry& registry, entt::entity e) {
    const CSkinnedEnergy& energy = registry.get<CSkinnedEnergy>(e);
    const bool hasGravityTag = registry.all_of<TagUseGravity>(e);
    const bool hasInertiaTag = registry.all_of<TagUseInertia>(e);
    const bool hasStressTag = registry.all_of<TagUseStress>(e);
    SkinnedTerms terms;
    // The tag turns a term on and the energy flag moves it to the posed layer: tag with flag is
    // posed, tag alone is unposed, and a flag without its tag counts for nothing.
    terms.posedGravity = hasGravityTag && energy.hasGravity;
    terms.posedInertia = hasInertiaTag && energy.hasInertia;
    terms.posedStress = hasStressTag && energy.hasStress;
    terms.unposedInertia = hasInertiaTag && !energy.hasInertia;
    terms.unposedStress = hasStressTag && !energy.hasStress;
    terms.isRom = registry.all_of<TagRomActor>(e);
    return terms;
}

template <typename T> const T* FindOn(const Registry& registry, entt::entity e) {
    // On a const registry the storage lookup gives a null pointer for a type that has no storage,
    // instead of creating one. The result is null both for that case and for an entity without the
    // component.
    const auto* storage = registry.storage<T>();
    return storage != nullptr && storage->contains(e) ? &storage->get(e) : nullptr;
}

// The posed terms at the skinned world positions, into the posed block.
void AssemblePosedBlock(const AssemblyParams& params, const CSceneGravity& gravity, const SkinnedTerms& terms,
                        Registry& registry, entt::entity e) {
    const Registry& constRegistry = registry;
    const SkinnedVelocity<TimeStep::StageStart>* stageStartVel =
        FindOn<SkinnedVelocity<TimeStep::StageStart>>(constRegistry, e);
    const CRomProjectionStrategy* romProjectionStrategy = FindOn<CRomProjectionStrategy>(constRegistry, e);
    // PreStagePipeline writes this velocity; InitSkinnedActor emplaces it together with the posed
    // inertia flag.
    TARVO_ASSERT_MSG(!terms.posedInertia || stageStartVel, "Expected stage-start velocity.");
    TARVO_ASSERT_MSG(!terms.isRom || romProjectionStrategy, "Missing ROM projection strategy.");
    // The posed block is assembled over the nodal dofs and reduced afterwards through Js, which
    // for a reduced part already contains the basis. A projection inside the element loop would
    // not match that.
    TARVO_ASSERT_MSG(!terms.isRom ||
                         romProjectionStrategy->value == experimental::RomProjectionStrategy::ActorLevelProjection,
                     "The dedicated assembly logic for soft skinned actors requires actor-level projection for ROMs.");

    // Optional: the null pointer is passed on when the part has no list of active elements.
    const CActiveVolumeElements* active = FindOn<CActiveVolumeElements>(constRegistry, e);
    const auto& current = registry.get<CSkinnedDisplacement<TimeStep::Current>>(e);
    const auto& stageStart = registry.get<CSkinnedDisplacement<TimeStep::StageStart>>(e);
    // The posed positions are skinned world positions: the body's frame is the identity.
    soft::AssembleBodyImpl(
        params, ecs::CtxGlobal<CSceneGravity const>(gravity), terms.posedGravity, terms.posedInertia, terms.posedStress,
        registry.get<CLocal2GlobalMap>(e), registry.get<CNodalBasedStructure>(e),
        registry.get<FemDiscretization<OnePointElement>>(e), registry.get<FemDiscretization<FourPointElement>>(e),
        TransformRT{}, registry.get<CSoftMaterialParams>(e), registry.get<CTimeIntegratorState>(e),
        soft::ConstFloatColumn(current.Data(), current.Size()),
        soft::ConstFloatColumn(stageStart.Data(), stageStart.Size()),
        stageStartVel != nullptr ? soft::ConstFloatColumn(stageStartVel->Data(), stageStartVel->Size())
                                 : soft::ConstFloatColumn(),
        registry.get<CMassMatrix>(e), registry.get<CSoftSkinnedUnposedSnle>(e), active);
}

// One part's pass after its posed block: the block carried to the part (through Js) and to its
// skeleton (through Jq).
struct SkinnedCoupling {
    // Mostly references to objects that EntityAssembleBody holds during its call. Tasks use this
    // struct by reference as well, so they have to finish before that call returns.
    const AssemblyParams& params;
    const TaskSemaphore& softDone;
    const TaskSemaphore& articulatedDone;
    Registry& registry;
    entt::entity part;
    entt::entity skeleton;
    CSkinnedHessianTurn* turn;
    const SkinnedTerms& terms;
    // Residual and derivative of the posed terms in nodal coordinates, before any Jacobian is
    // applied.
    const CSoftSkinnedUnposedSnle& posedBlock;
    CSkinnedInteractionSnle& interaction;
    const CSoftSkinnedJacobianDynamic& js;
    // A 3n x nA row-major view of positionsWrtDofs; the owner must not be resized while the view
    // is in use.
    ConstRowView jq;
    int32_t softOffset;
    int32_t skeletonOffset;
};

// The posed residual r as Js^T r for the part and Jq^T r (row by row of Jq) for the skeleton.
void ProjectPosedResidual(const SkinnedCoupling& c) {
    TARVO_ASSERT_MSG(c.interaction.residuals.size() == 2, "Expected 2 residuals.");
    const Matrix<float, -1, 1>& r = c.posedBlock.fullResidual;
    SnleResidualPiece& softPiece = c.interaction.residuals[kSoftIdx];
    // The offsets are set on each assembly, so the pieces follow the actors if their places in the
    // global system change.
    softPiece.offset = c.softOffset;
    c.js.TransposeMultiply<false>(ConstColumn(r.Data(), r.Rows()),
                                  Column(softPiece.values.Data(), softPiece.values.Rows()));
    SnleResidualPiece& skeletonPiece = c.interaction.residuals[kArticulatedIdx];
    skeletonPiece.offset = c.skeletonOffset;
    const int32_t nA = c.jq.Cols();
    if (skeletonPiece.values.Rows() != nA) {
        skeletonPiece.values.Resize(nA);
    }
    float* out = skeletonPiece.values.Data();
    // The loop below accumulates, and the piece still holds the sums of the previous assembly.
    std::fill(out, out + nA, 0.0f);
    const int32_t rows = std::min(c.jq.Rows(), r.Rows());
    for (int32_t i = 0; i < rows; ++i) {
        // Each residual entry scales one row of Jq, which follows the row-major storage. With rows
        // (1, 3) and (4, 0) and r = (2, -1) the result is (2 - 4, 6 + 0) = (-2, 6).
        const float ri = r[i];
        const float* row = c.jq.Data() + int64_t(i) * nA;
        for (int32_t col = 0; col < nA; ++col) {
            out[col] = std::fma(row[col], ri, out[col]);
        }
    }
}

// Js^T H Js into the part's own block: written, or added once the part's unposed terms are in.
// A reduced part solves on its reduced block (r x r); its full block is the 3n-node system that
// the actor-level projection starts from.
void ProjectPartBlock(const SkinnedCoupling& c, const VariantJacobian::ConstBlockSparse& hView, CActorSnle& own,
                      CSoftSkinnedAssemblyScratchMemory& scratch) {
    // If the part has unposed inertia or stress, its own assembly writes into this same block and
    // the posed part is added to it. Without such terms the block is overwritten, and there is
    // nothing to wait for.
    const bool addMode = c.terms.unposedInertia || c.terms.unposedStress;
    if (!c.terms.isRom) {
        auto& ownH = std::get<OwningBlockSparseMatrix<3>>(own.fullDResidual);
        if (addMode) {
            // Adding before the part's own assembly is done would race with it, and the
            // contribution could be lost.
            c.softDone.Wait();
            c.js.FrontTransposeAndBackMultiply<true>(hView, MakeView(ownH));
        } else {
            c.js.FrontTransposeAndBackMultiply<false>(hView, MakeView(ownH));
        }
        return;
    }
    auto& ownH = std::get<Matrix<float, -1, -1>>(own.UseReduced() ? own.reducedDResidual : own.fullDResidual);
    if (addMode) {
        c.softDone.Wait();
    }
    // Scratch for H Js, 3n x r. It is separate from skeletonBlock because this function may run as
    // a task while the calling thread fills and reads that one.
    const RowView dynamicBlock(scratch.dynamicBlock.Data(), scratch.dynamicBlock.Rows(), scratch.dynamicBlock.Cols());
    const VariantJacobian::ColView out(ownH.Data(), ownH.Rows(), ownH.Cols());
    if (addMode) {
        c.js.FrontTransposeAndBackMultiply<true>(hView, dynamicBlock, out);
    } else {
        c.js.FrontTransposeAndBackMultiply<false>(hView, dynamicBlock, out);
    }
}

// Js^T (H Jq) is nS x nA; the nA x nS column-major block holds the same numbers.
void FormCouplingBlocks(const SkinnedCoupling& c, const ConstRowView& hjq) {
    SnleDResidualPiece& softSide = c.interaction.dresiduals[kSoftIdx];
    SnleDResidualPiece& skeletonSide = c.interaction.dresiduals[kArticulatedIdx];
    auto& skeletonMatrix = std::get<Matrix<float, -1, -1>>(skeletonSide.matrix);
    // One piece of memory read in two ways: column-major nA x nS is the same layout as row-major
    // nS x nA. With nA = 2 and nS = 3, entry (2, 1) of the view lies at 2 * 2 + 1 = 5, which is
    // entry (1, 2) of the matrix, 1 + 2 * 2 = 5. So the product lands transposed without a copy.
    c.js.TransposeMultiply<false>(hjq, RowView(skeletonMatrix.Data(), skeletonMatrix.Cols(), skeletonMatrix.Rows()));
    auto& softMatrix = std::get<Matrix<float, -1, -1>>(softSide.matrix);
    const int32_t nS = skeletonMatrix.Cols();
    // The shape set by MakeInteractionBlock normally fits already, which also keeps the partner's
    // symmetricPair view valid.
    if (softMatrix.Rows() != nS || softMatrix.Cols() != skeletonMatrix.Rows()) {
        softMatrix.Resize(nS, skeletonMatrix.Rows());
    }
    // The soft side is a transposed copy of the skeleton side, so the two off-diagonal blocks
    // agree bit for bit.
    for (int32_t col = 0; col < softMatrix.Cols(); ++col) {
        for (int32_t r = 0; r < nS; ++r) {
            softMatrix(r, col) = skeletonMatrix(col, r);
        }
    }
}

// Jq^T (H Jq), summed over the rows in order, added into the skeleton's block over its reduced
// (joint) dofs once the skeleton is assembled and the part's turn has come.
void AddSkeletonBlock(const SkinnedCoupling& c, const ConstRowView& hjq) {
    auto& skeletonSnle = c.registry.get<CActorSnle>(c.skeleton);
    // A reduced skeleton solves on its reduced matrix, so the addition has to go there. Both forms
    // are expected to be dense.
    auto& skeletonH = std::get<Matrix<float, -1, -1>>(skeletonSnle.UseReduced() ? skeletonSnle.reducedDResidual
                                                                                : skeletonSnle.fullDResidual);
    // The skeleton's own assembly must be complete before anything is added to its matrix.
    c.articulatedDone.Wait();
    // Waiting for the preceding part keeps two parts from updating the same entries at once. It
    // also fixes the order of the additions, so rounding does not depend on how the tasks are
    // scheduled.
    if (c.turn != nullptr && c.turn->previous != entt::null) {
        c.registry.get<CSkinnedHessianTurn>(c.turn->previous).added.Wait();
    }
    const int32_t nA = c.jq.Cols();
    const int32_t rows = c.jq.Rows();
    // Entry (a, b) is column a of Jq dotted with column b of H Jq over all 3n rows. Both triangles
    // are summed on their own: nA = 6 takes 36 sums.
    for (int32_t a = 0; a < nA; ++a) {
        for (int32_t b = 0; b < nA; ++b) {
            float sum = 0.0f;
            for (int32_t i = 0; i < rows; ++i) {
                sum = std::fma(c.jq.Data()[int64_t(i) * nA + a], hjq.Data()[int64_t(i) * nA + b], sum);
            }
            skeletonH(a, b) += sum;
        }
    }
}

// The posed derivative H carried to the part's block, the two coupling blocks and the
// skeleton's block; the first two as tasks. Returns after both.
void ProjectPosedDResidual(const SkinnedCoupling& c) {
    // The posed derivative has to be stored in 3 x 3 blocks; another alternative would make
    // std::get throw.
    const auto& h = std::get<OwningBlockSparseMatrix<3>>(c.posedBlock.fullDResidual);
    const VariantJacobian::ConstBlockSparse hView = MakeConstView(h);
    TARVO_ASSERT_MSG(c.interaction.dresiduals.size() == 2, "Expected 2 dresiduals.");
    TARVO_ASSERT_MSG((std::holds_alternative<Matrix<float, -1, -1>>(c.interaction.dresiduals[kSoftIdx].matrix) &&
                      std::holds_alternative<Matrix<float, -1, -1>>(c.interaction.dresiduals[kArticulatedIdx].matrix)),
                     "Expected dense storage.");
    SnleDResidualPiece& softSide = c.interaction.dresiduals[kSoftIdx];
    SnleDResidualPiece& skeletonSide = c.interaction.dresiduals[kArticulatedIdx];
    // The two coupling pieces sit mirrored in the global system, so their row and column offsets
    // are swapped.
    softSide.rOffset = c.softOffset;
    softSide.cOffset = c.skeletonOffset;
    skeletonSide.rOffset = c.skeletonOffset;
    skeletonSide.cOffset = c.softOffset;

    auto& scratch = c.registry.get<CSoftSkinnedAssemblyScratchMemory>(c.part);
    auto& own = c.registry.get<CActorSnle>(c.part);
    TaskSemaphore local(0);
    // The part's block depends on H and Js alone, so it can start before H Jq has been formed.
    ecs::ScheduleOrRun(local, "skinned::SoftBlock", [&] { ProjectPartBlock(c, hView, own, scratch); });

    SizeScratch(scratch.skeletonBlock, 3 * h.BlockRows(), c.jq.Cols());
    const RowView skeletonBlock(scratch.skeletonBlock.Data(), scratch.skeletonBlock.Rows(),
                                scratch.skeletonBlock.Cols());
    // H Jq is needed twice, for the coupling blocks and for the skeleton block. It must be
    // complete before the task below is scheduled and is only read from then on.
    MultiplyBlockSparseDense(hView, c.jq, skeletonBlock);
    const ConstRowView hjq(skeletonBlock.Data(), skeletonBlock.Rows(), skeletonBlock.Cols());

    ecs::ScheduleOrRun(local, "skinned::CouplingBlock", [&] { FormCouplingBlocks(c, hjq); });

    // Done on the calling thread, after both tasks have been scheduled, so they can go on while
    // this waits for the skeleton and for the preceding part.
    AddSkeletonBlock(c, hjq);
    // Ended right after the addition, so that the next part is not held up by this part's
    // remaining tasks.
    EndTurn(c.turn);
    // Both tasks refer to locals of this function and to the coupling struct, so it may not return
    // before they finish.
    local.Wait();
}

} // namespace

// Assembles the posed terms of one part and spreads them over the part, its skeleton and the
// coupling between them. Posed displacement, velocity and both Jacobians must be current. softDone
// and articulatedDone signal the part's own and the skeleton's own assembly, and they are waited
// on just where their matrices are added to.
void EntityAssembleBody(const AssemblyParams& params, const TaskSemaphore& softDone,
                        const TaskSemaphore& articulatedDone, Registry& registry, entt::entity e) {
    auto* turn = registry.try_get<CSkinnedHessianTurn>(e);
    // Ends the turn on every way out, including the early returns and requests without a
    // derivative. A turn left raised would make the next part on the skeleton wait forever.
    struct TurnGuard {
        CSkinnedHessianTurn* turn;
        ~TurnGuard() { EndTurn(turn); }
    } guard{turn};
    if (!HasSkinnedAssemblyParts(registry, e)) {
        return;
    }
    // Without a gravity entry in the registry context nothing is assembled, whichever terms the
    // part uses.
    const auto* gravity = registry.ctx().find<CSceneGravity>();
    if (gravity == nullptr) {
        return;
    }
    const SkinnedTerms terms = SkinnedTermsOf(registry, e);
    if (!terms.posedGravity && !terms.posedInertia && !terms.posedStress) {
        return;
    }
    // Has to come first: everything below reads the posed energy, residual and derivative that
    // this call writes.
    AssemblePosedBlock(params, *gravity, terms, registry, e);

    const auto& posedBlock = registry.get<CSoftSkinnedUnposedSnle>(e);
    const entt::entity skeleton = registry.get<CSkinnedComposition>(e).articulatedEntity;
    const articulated::JacobianMatrix& jqOwner = registry.get<CArticulatedSkinningData>(e).positionsWrtDofs;
    auto& interaction = registry.get<CSkinnedInteractionSnle>(e);
    const SkinnedCoupling coupling{params,
                                   softDone,
                                   articulatedDone,
                                   registry,
                                   e,
                                   skeleton,
                                   turn,
                                   terms,
                                   posedBlock,
                                   interaction,
                                   registry.get<CSoftSkinnedJacobianDynamic>(e),
                                   ConstRowView(jqOwner.Data(), jqOwner.Rows(), jqOwner.Cols()),
                                   registry.get<CDofOffset>(e).dofsOffset,
                                   registry.get<CDofOffset>(skeleton).dofsOffset};
    if (params.assembleObjective) {
        // The energy is a scalar and does not depend on the choice of coordinates, so no Jacobian
        // is applied.
        interaction.objective = posedBlock.objective;
    }
    if (params.assembleResidual) {
        ProjectPosedResidual(coupling);
    }
    if (params.assembleDResidual) {
        ProjectPosedDResidual(coupling);
    }
}

// Multiplies each node's 3 x 3 block by that node's three rows of the basis and writes three rows
// of the result. With a node list, rows of other nodes keep their earlier values; an empty list
// means all nodes. The result must not overlap the inputs, because it is written while they are
// being read.
template <>
void MultiplyJacobians<3>(const Matrix<const float, -1, 3, krylov::Direction::RowMajor, krylov::Ownership::View>& blocks,
                          const rom::CRomJacobian& romJacobian,
                          Matrix<float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View> result,
                          Span<const int> nodes) {
    const int32_t numRows = blocks.Rows();
    const rom::CRomJacobian::Dense& basis = romJacobian.GetDense();
    const int32_t romJCols = basis.Cols();
    TARVO_ASSERT_MSG((numRows % kNumDofsPerNode == 0) && result.Rows() == numRows, "Unexpected number of matrix rows");
    TARVO_ASSERT_MSG(result.Cols() == romJCols, "Unexpected number of matrix cols");
    // Repeats the asserted conditions, so a mismatch leaves the result untouched where assertions
    // do not stop the run. The basis may have more rows than the blocks, but not fewer.
    if (numRows % kNumDofsPerNode != 0 || result.Rows() != numRows || result.Cols() != romJCols ||
        basis.Rows() < numRows) {
        return;
    }
    const int32_t r = romJCols;
    const int32_t count = nodes.empty() ? numRows / kNumDofsPerNode : int32_t(nodes.size());
    // The smallest chunk shrinks as the basis grows: r = 10 gives 100000 / 150 = 666 nodes. The
    // inner test avoids dividing by zero for an empty basis, max keeps at least 1, and the outer
    // min keeps the chunk within the node count.
    const int32_t minChunk = std::min(count, std::max(1, r > 0 ? 100000 / (15 * r) : 0));
    const float* b = blocks.Data();
    const float* j = basis.Data();
    float* out = result.Data();
    ParallelForRange("MultiplyJacobians", 0, count, minChunk, std::max(count, 1), [&](int first, int end) {
        for (int i = first; i < end; ++i) {
            // A 64-bit index, so the products with 9 and with 3r below are formed in 64 bits and
            // do not overflow on large meshes.
            const int64_t v = nodes.empty() ? i : nodes[size_t(i)];
            const float* B = b + 9 * v;
            const float* j0 = j + (3 * v) * r;
            const float* j1 = j0 + r;
            const float* j2 = j1 + r;
            for (int a = 0; a < 3; ++a) {
                // Rows of different nodes do not overlap, so chunks can write in parallel without
                // locks as long as no node is listed twice.
                float* row = out + (3 * v + a) * r;
                for (int32_t c = 0; c < r; ++c) {
                    // The terms are added in the fixed order j0, j1, j2. A block row (1, 0, 2)
                    // with basis entries 3, 5 and 4 gives 3 + 0 + 8 = 11.
                    row[c] = std::fma(B[3 * a + 2], j2[c], std::fma(B[3 * a + 1], j1[c], std::fma(B[3 * a], j0[c], 0.0f)));
                }
            }
        }
    });
}

} // namespace tarvo::skinned
