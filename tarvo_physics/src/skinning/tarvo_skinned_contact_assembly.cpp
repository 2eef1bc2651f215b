/*
 * Fills one actor's contact block from its active collisions: energy, residual over the island's
 * dofs and derivative over the actor's contact graph. The order is strict: the pieces get their
 * shape, ResetForAssembly prepares them, views into their storage are taken, and then the pair
 * loop accumulates through those views. Nothing may resize or replace a piece once its view
 * exists. One response buffer and one Jacobian list, both in the scratch allocator, are reused
 * from pair to pair.
 */
#include "skinning/tarvo_skinned_contact_assembly.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"

#include "contact/tarvo_contact_evaluation.h"
#include "contact/tarvo_contact_island_assembly.h"
#include "contact/tarvo_contact_response.h"

namespace tarvo {
namespace {

// Holds the response arrays and the Jacobian list of a typical actor.
constexpr size_t kScratchBytes = 0x10000;

} // namespace

void AssembleAsyncSkinnedContact(const AssemblyParams& params, bool blockHessian, entt::get_t<TagSkinnedContact>,
                                 ecs::OptionalTag<TagQueryActiveContacts> query,
                                 const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                 ecs::CtxGlobal<const CSimulationParams> simulation,
                                 CActiveCollisions<ContactType::Async, TimeStep::Current>& collisions,
                                 const CIslandMemberInfo& member, const CTimeIntegratorState& integrator,
                                 const CContactSamples<TimeStep::Current>& samples, const CColliderInfo& colliderInfo,
                                 const CCollJacs<CollRole::Colliding>& jacobians, CSkinnedContactSnle& snle) {
    // 1. Nothing touches: the block stays out of the solve.
    const bool anySample = std::any_of(collisions.value.begin(), collisions.value.end(), [](const ActiveCollision& c) {
        // A collision can be listed with an empty sample list, so a non-empty collision list alone
        // does not prove contact.
        return !c.result.sampleIndices.empty();
    });
    // Returning here also keeps the graph code below away from actors without samples, which the
    // assertion on stored values relies on.
    if (!anySample) {
        snle.useInSolver = false;
        return;
    }
    // 2.-4. One residual piece over the island's dofs, one derivative piece over this actor's
    // contacts.
    snle.residuals.resize(1);
    snle.dresiduals.resize(1);
    if (params.assembleResidual) {
        const int32_t dofs = registry.get<CIslandDofInfo>(member.island).dofsSize;
        // The vector is replaced only when the island's dof count has changed, so repeated
        // assemblies reuse the allocation. Old values are still in it at this point and must not
        // be read before the reset.
        if (snle.residuals[0].values.Rows() != dofs) {
            snle.residuals[0].values = Matrix<float, -1, 1>();
            snle.residuals[0].values.Resize(dofs);
        }
    }
    if (params.assembleDResidual) {
        const entt::entity self[] = {actor};
        const Span<const entt::entity> actors(self, 1);
        if (blockHessian) {
            OwningGraph graph = MakeContactGraph<3, ContactType::Async>(registry, actors);
            // The row count is taken before the graph's arrays are moved into the matrix.
            const int32_t rows = graph.NumRows();
            // Each target of the graph is one 3 x 3 block, hence nine floats per target: 10
            // targets need 90 values.
            DynamicArray<float> values = details::ZerosOnDefaultAllocator<float>(size_t(graph.NumTargets()) * 9);
            snle.dresiduals[0].matrix =
                OwningBlockSparseMatrix<3>(rows, std::move(graph.offsets), std::move(graph.targets), std::move(values));
        } else {
            OwningGraph graph = MakeContactGraph<1, ContactType::Async>(registry, actors);
            const int32_t rows = graph.NumRows();
            snle.dresiduals[0].matrix = OwningSparseMatrix(rows, std::move(graph));
        }
        TARVO_ASSERT_MSG(snle::NumStoredValues(snle.dresiduals[0].matrix) > 0,
                         "If there was no async contact with this actor, then we shouldn't have gotten this far.");
    }
    // 5.
    snle.ResetForAssembly(params);
    snle.useInSolver = true;

    // 6.-8.
    InlineFiloAllocator<kScratchBytes> scratch;
    const bool wantEnergy = params.assembleObjective;
    const bool wantForce = params.assembleResidual;
    const bool wantDForce = params.assembleDResidual;
    CollisionResponseResult response(&scratch);
    size_t largest = 0;
    // The largest pair sets the capacity: with pairs of 3, 0 and 7 samples, 7 are reserved, and
    // the Resize calls in the loop stay within that.
    for (const ActiveCollision& c : collisions.value) {
        largest = std::max(largest, c.result.sampleIndices.size());
    }
    if (wantEnergy) {
        response.energy.Reserve(largest);
    }
    if (wantForce) {
        response.force.Reserve(largest);
    }
    if (wantDForce) {
        response.dforce.Reserve(largest);
    }
    const ExperimentalEvalParams& eval = simulation->experimentalEval;
    // Built once because it depends on the request, the simulation parameters and this actor. What
    // differs from pair to pair goes in through pairParams.
    ContactEvalConfig config;
    config.assemblyFlag = params.projectPsd;
    config.usePaddedThreshold =
        colliderInfo.type == ColliderType::None || colliderInfo.type == ColliderType::PointCloud;
    config.checkNormalAlignment = !registry.any_of<TagShellActor, TagRodActor>(actor);
    config.explicitNormals = eval.explicitNormals;
    config.fadeFriction = eval.fadeFriction;
    config.implicitNormalForceForDissipation = eval.implicitNormalForceForDissipation;
    config.fittedFrictionHessian = params.saturationHessian.contactFriction;
    config.frictionModel = int32_t(eval.frictionModel);

    // Outputs that were not requested are passed on as a null energy pointer, a default gradient
    // and an empty block view.
    double* energy = wantEnergy ? &snle.objective : nullptr;
    ContactGradientView gradient;
    if (wantForce) {
        gradient = {snle.residuals[0].values.Rows(), snle.residuals[0].values.Data()};
    }
    MatrixViewVariant hessian = BlockSparseMatrixView<float, 3>();
    if (wantDForce) {
        // The view type follows the storage that the matrix holds now: scalar sparse, dense, or 3
        // x 3 blocks. The view points into dresiduals[0], so that matrix has to stay in place
        // until the loop ends.
        hessian = std::visit(
            [](auto& m) -> MatrixViewVariant {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, OwningSparseMatrix>) {
                    return SparseMatrixView<real>(m);
                } else if constexpr (std::is_same_v<M, Matrix<float, -1, -1>>) {
                    return DenseMatrixView(m.Data(), m.Rows(), m.Cols());
                } else {
                    return MakeView(m);
                }
            },
            snle.dresiduals[0].matrix);
    }
    const Span<const float> weights(samples.weights.data(), samples.weights.size());
    std::vector<const ContactJac*, StlAllocator<const ContactJac*>> jacs{StlAllocator<const ContactJac*>(&scratch)};
    jacs.reserve(2);

    // 9. Every pair in order, those without samples too.
    for (ActiveCollision& pair : collisions.value) {
        // A pair without samples gives n = 0, so the interval below is empty and the response is
        // resized to nothing.
        const int n = int(pair.result.sampleIndices.size());
        response.Resize(n, wantEnergy, wantForce, wantDForce);
        const ContactParams pairParams = GetContactPairParams(registry, actor, pair.collider);
        ComputeCollisionResponseRange<GradTarget::CurrentState>(Interval<int>{0, n}, pair.result, pairParams, config,
                                                                integrator.stageStepSize, wantEnergy, wantForce,
                                                                wantDForce, response);
        jacs.clear();
        // ownJacobianIndex refers to the colliding Jacobians, so these must have been set up for
        // this same collision list before assembly.
        const auto& entry = jacobians.value[size_t(pair.ownJacobianIndex)];
        for (const ContactJac& jac : *entry._jac) {
            // Slices without contacts are left out, so the assembly call sees just those that can
            // contribute. The pointers refer to the entry's own slices and are dropped at the next
            // pair.
            if (jac.nContacts >= 1) {
                jacs.push_back(&jac);
            }
        }
        AssembleCollisionResponseRange(registry, actor, pair.collider, Interval<int>{0, n}, pair.result, response,
                                       weights, Span<const ContactJac* const>(jacs.data(), jacs.size()), &scratch,
                                       energy, gradient, hessian, false);
        if (wantForce && query) {
            // Clearing first keeps repeated assemblies from piling up: a pair of 5 samples holds 5
            // forces after the second call too. A call that does not request the residual leaves
            // the earlier forces in place.
            pair.result.forcePerUnitArea.Clear();
            for (int k = 0; k < n; ++k) {
                pair.result.forcePerUnitArea.push_back(response.force[size_t(k)]);
            }
        }
    }
}

} // namespace tarvo
