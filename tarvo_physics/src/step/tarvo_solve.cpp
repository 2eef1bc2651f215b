#include "step/tarvo_solve.h"
#include "rom/tarvo_soft_rom_projection.h"
#include "rom/tarvo_soft_rom_systems.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "actor/tarvo_actor_convergence.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_assembly.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "articulated/tarvo_articulated_stages.h"
#include "constraints/tarvo_compound.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_island_assembly.h"
#include "contact/tarvo_contact_jacobians.h"
#include "contact/tarvo_contact_pipelines.h"
#include "deformable/tarvo_contact_sample_positions.h"
#include "deformable/tarvo_deformable_recording.h"
#include "differentiable/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_assembly.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_contact.h"
#include "rod/tarvo_rod_skinning.h"
#include "scene/tarvo_query.h"
#include "scene/tarvo_scene_recorder.h"
#include "shell/tarvo_shell_assembly.h"
#include "shell/tarvo_shell_contact.h"
#include "skinning/tarvo_articulated_skin.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_skinned_contact_assembly.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"
#include "step/tarvo_derived_state.h"
#include "step/tarvo_island_solution.h"
#include "step/tarvo_island_step_bindings.h"
#include "step/tarvo_simulation.h"
#include "step/tarvo_snle.h"
#include "step/tarvo_stage_pipelines.h"

namespace tarvo::solver {
namespace {

// Earlier time levels kept by actors that keep none of their own (static actors, compounds): as
// many as the longest method uses, so that they never lower an island's order.
constexpr int64_t kFullHistory = 3;

template <typename Bundle> int64_t HistoryOf(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    const auto* bundle = registry.try_get<Bundle>(actor);
    return bundle == nullptr ? 0 : int64_t(bundle->prevSteps.size());
}

int64_t StoredLevels(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    if (registry.all_of<TagStaticActor>(actor)) {
        return kFullHistory;
    }
    if (registry.all_of<TagRigidActor>(actor)) {
        return HistoryOf<CIntegrationRigidVels>(registry, actor);
    }
    if (registry.any_of<TagSoftActor, TagShellActor>(actor)) {
        return HistoryOf<CIntegrationDisplacementSlices>(registry, actor);
    }
    if (registry.all_of<TagRodActor>(actor)) {
        return HistoryOf<CIntegrationRodPoses>(registry, actor);
    }
    if (registry.all_of<TagArticulatedActor>(actor)) {
        return HistoryOf<CIntegrationArticulatedReducedPose>(registry, actor);
    }
    return kFullHistory;
}

// Resizes an owning vector only when its length changes (then to exactly the new length, unless
// that equals its capacity) and copies count values into it.
void Assign(Matrix<float, -1, 1>& out, const float* values, int32_t count) {
    out.Resize(count);
    if (count > 0) {
        std::memcpy(out.Data(), values, sizeof(float) * size_t(count));
    }
}

} // namespace

namespace {

// The method the island actually uses (see CreateIslandTimeIntegrationParams).
IntegrationMethod IslandIntegrationMethod(const entt::basic_registry<entt::entity>& registry,
                                          const CIslandDescendants& descendants, IntegrationMethod method) {
    // History length H: 1 + the fewest earlier levels kept by any actor; no actor means none.
    int64_t history = 0;
    if (!descendants.actors.empty()) {
        int64_t fewest = std::numeric_limits<int64_t>::max();
        for (const entt::entity actor : descendants.actors) {
            fewest = std::min(fewest, StoredLevels(registry, actor));
        }
        history = 1 + fewest;
    }
    IntegrationMethod effective = method;
    if (method == IntegrationMethod::BDF2) {
        effective = history > 1 ? IntegrationMethod::BDF2 : IntegrationMethod::BackwardEuler;
    } else if (method == IntegrationMethod::BDF3) {
        effective = history > 2   ? IntegrationMethod::BDF3
                    : history == 2 ? IntegrationMethod::BDF2
                                   : IntegrationMethod::BackwardEuler;
    }
    return effective;
}

} // namespace

TimeIntegratorParams CreateIslandTimeIntegrationParams(const entt::basic_registry<entt::entity>& registry,
                                                       const CIslandDescendants& descendants,
                                                       IntegrationMethod method) {
    return integration::MakeTimeIntegratorParams(IslandIntegrationMethod(registry, descendants, method));
}

void SetTimeIntegratorState(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors,
                            const TimeIntegratorParams& params, int32_t stage) {
    const CSceneTime* time = registry.ctx().find<CSceneTime>();
    TARVO_ASSERT_MSG(time != nullptr, "The registry holds no scene time.");
    if (time == nullptr || stage < 0 || stage >= params.numStages) {
        TARVO_ASSERT_MSG(stage >= 0 && stage < params.numStages, "Stage %i outside the method's stages.", int(stage));
        return;
    }
    const float dt = float(time->_deltaSeconds);
    const int32_t n = params.numStages;
    const float* a = params.stageMatrix.Data();
    // In this order, in single precision.
    const float stageStepSize = (params.dtScale * a[int64_t(stage) * n + stage]) * dt;

    for (const entt::entity actor : actors) {
        auto* state = registry.try_get<CTimeIntegratorState>(actor);
        if (state == nullptr) {
            continue;
        }
        state->stageStepSize = stageStepSize;
        state->stageIndex = stage;
        state->numSteps = params.numSteps;
        Assign(state->stepStartWeights, params.historyWeights.Data(), params.historyWeights.Rows());
        state->numStages = params.numStages;
        Assign(state->finalWeights, params.stageEndWeights.Data(), params.stageEndWeights.Rows());
        // Row `stage` of A (its first `stage` entries) times the leading block of A^-1, which for a
        // lower-triangular A is the inverse of A's leading block. Read column-major, the row-major
        // inverse is its transpose.
        state->stageWeights.Resize(stage);
        if (stage > 0) {
            details::DenseMatVec(state->stageWeights.Data(),
                                 details::ColMajorAccessor<const float>{params.stageMatrixInverse.Data(), n},
                                 a + int64_t(stage) * n, stage, stage);
        }
    }
}

namespace {

MemberBlocks LookUpMemberBlocks(Registry& registry, entt::entity actor) {
    MemberBlocks m;
    m.actor = actor;
    m.snle = registry.try_get<CActorSnle>(actor);
    m.weights = registry.try_get<CActorConvergenceWeights>(actor);
    m.dofOffset = registry.try_get<CDofOffset>(actor);
    m.derivedStateOffset = registry.try_get<CDerivedStateOffset>(actor);
    m.inputOffset = registry.try_get<CDiffInputOffset>(actor);
    m.info = registry.try_get<CActorDofInfo>(actor);
    m.dirichlet = registry.try_get<CDirichletBC<float>>(actor);
    m.compoundConstraints = registry.try_get<CCompoundConstraintSnle>(actor);
    m.skinnedContact = registry.try_get<CSkinnedContactSnle>(actor);
    m.skinnedInteraction = registry.try_get<CSkinnedInteractionSnle>(actor);
    return m;
}

} // namespace

// ---- island assembly

const IslandAssemblyHooks& DefaultIslandAssemblyHooks() {
    static const IslandAssemblyHooks hooks = [] {
        IslandAssemblyHooks h;
        h.rodBody = rod::AssembleBody;
        h.rodAsyncContact = [](const AssemblyParams& params, IslandAssemblyHooks::Registry& registry,
                               entt::entity actor) {
            ecs::TryInvokeOnEntity(registry, actor, &rod::AssembleAsyncContact, params);
        };
        h.islandSyncContact = [](const AssemblyParams& params, bool block3, IslandAssemblyHooks::Registry& registry,
                                 entt::entity island) {
            AssembleIslandSyncContact(params, block3, registry, registry.get<CIslandDofInfo>(island),
                                      registry.get<CIslandDescendants>(island),
                                      registry.get<CIslandContactSnle>(island));
        };
        h.compoundConstraints = [](const AssemblyParams& params, IslandAssemblyHooks::Registry& registry,
                                   entt::entity compound) { compound::AssembleConstraints(params, registry, compound); };
        // A reduced-order actor is assembled by exactly one of the full-order and the per-element
        // paths (its projection strategy decides); the actor-level projection runs after the
        // full-order contact terms.
        h.softBody = [](const AssemblyParams& params, IslandAssemblyHooks::Registry& registry, entt::entity actor) {
            soft::AssembleBody(params, registry, actor);
            rom::AssembleAndProjectBody(params, registry, actor);
        };
        h.articulatedBody = [](const AssemblyParams& params, IslandAssemblyHooks::Registry& registry,
                               entt::entity actor) { articulated::compound::EntityAssemble(params, registry, actor); };
        h.skinnedBody = skinned::EntityAssembleBody;
        h.softAsyncContact = [](const AssemblyParams& params, IslandAssemblyHooks::Registry& registry,
                                entt::entity actor) {
            soft::AssembleAsyncContact(params, registry, actor);
            rom::AssembleFullToReduced(params, registry, actor);
            rom::AssembleAndProjectAsyncContact(params, registry, actor);
        };
        h.asyncSkinnedContact = [](const AssemblyParams& params, bool block3, IslandAssemblyHooks::Registry& registry,
                                   entt::entity actor) {
            ecs::TryInvokeOnEntity<ecs::policy::AllowFullRegistryAccess>(registry, actor, &AssembleAsyncSkinnedContact,
                                                                         params, block3);
        };
        h.shellBody = [](const AssemblyParams& params, IslandAssemblyHooks::Registry& registry, entt::entity actor) {
            shell::AssembleBody(params, registry, actor);
        };
        h.shellAsyncContact = [](const AssemblyParams& params, IslandAssemblyHooks::Registry& registry,
                                 entt::entity actor) { shell::AssembleAsyncContact(params, registry, actor); };
        return h;
    }();
    return hooks;
}

namespace {

// A semaphore made on first use, so that an assembly that starts no task (rigid bodies only, or
// no other worker to run tasks) makes none. Made and waited on by the assembling thread only.
class LazySemaphore {
public:
    const TaskSemaphore& Get() {
        if (!_semaphore) {
            _semaphore.emplace(0);
        }
        return *_semaphore;
    }
    void Add(int n) { Get().Add(n); }
    void Wait() const {
        if (_semaphore) {
            _semaphore->Wait();
        }
    }

private:
    std::optional<TaskSemaphore> _semaphore;
};

// As ScheduleOrRun: a task counted on the semaphore when another worker may run it, else at once.
// The call is wrapped into a task only when it becomes one: run at once it costs no allocation.
template <typename Fn> void RunTask(LazySemaphore& semaphore, std::string_view name, Fn&& fn) {
    if (ecs::detail::SchedulerWithOtherWorkers() != nullptr) {
        ecs::ScheduleOrRun(semaphore.Get(), name, std::function<void()>(std::forward<Fn>(fn)));
    } else {
        fn();
    }
}

template <typename C> bool ReadOffset(const C* component, int32_t C::*field, int32_t& offset) {
    if (component != nullptr) {
        offset = component->*field;
    }
    return component != nullptr;
}

// The offset of an actor's entries for the gradient target; false when the actor lacks the
// target's offset component. Other targets read none and use 0.
bool OffsetFor(const MemberBlocks& member, int32_t target, int32_t& offset) {
    switch (target) {
    case 0:
    case 1:
        return ReadOffset(member.dofOffset, &CDofOffset::dofsOffset, offset);
    case 2:
        return ReadOffset(member.derivedStateOffset, &CDerivedStateOffset::value, offset);
    case 3:
    case 4:
        return ReadOffset(member.inputOffset, &CDiffInputOffset::value, offset);
    default:
        offset = 0;
        return true;
    }
}

Matrix<float, -1, 1>& ActiveResidual(ActorSnle& snle) {
    return snle.useReduced ? snle.reducedResidual : snle.fullResidual;
}
DResidualMatrix& ActiveDResidual(ActorSnle& snle) {
    return snle.useReduced ? snle.reducedDResidual : snle.fullDResidual;
}
std::unique_ptr<ActorPreconditioner<float>>& ActivePreconditioner(ActorSnle& snle) {
    return snle.useReduced ? snle.reducedPreconditioner : snle.fullPreconditioner;
}
const std::optional<PreconditionerType>& ActiveHint(const ActorSnle& snle) {
    return snle.useReduced ? snle.reducedPreconditionerHint : snle.fullPreconditionerHint;
}

// Whether the island contact may be built from 3x3 blocks: every actor block's derivative is
// neither 4x4 block-sparse nor valueless and every DOF count is a multiple of 3.
// Whether a member's blocks allow the island's 3x3-block operators (ComputeBlock3Flag).
bool AllowsBlock3(const CActorSnle* snle, const CActorDofInfo* info) {
    if (snle == nullptr) {
        return true;
    }
    const DResidualMatrix& d = snle->useReduced ? snle->reducedDResidual : snle->fullDResidual;
    if (d.valueless_by_exception() || d.index() == 1) {
        return false;
    }
    return info == nullptr || info->dofsSize % 3 == 0;
}

bool ComputeBlock3Flag(const Registry& registry, const CIslandDescendants& descendants, const AssemblyParams& params,
                       const IslandStepBindings* bound) {
    if (!params.assembleDResidual) {
        return true;
    }
    if (bound != nullptr) {
        return std::all_of(bound->memberBlocks.begin(), bound->memberBlocks.end(),
                           [](const MemberBlocks& m) { return AllowsBlock3(m.snle, m.info); });
    }
    return std::all_of(descendants.actors.begin(), descendants.actors.end(), [&registry](entt::entity actor) {
        const auto* snle = registry.try_get<CActorSnle>(actor);
        return AllowsBlock3(snle, snle == nullptr ? nullptr : registry.try_get<CActorDofInfo>(actor));
    });
}

void MergeShared(const InteractionSnle* block, const AssemblyParams& params, bool isInputTarget,
                 SnleProblem<float>& problem) {
    if (block == nullptr || !block->useInSolver) {
        return;
    }
    if (params.assembleObjective) {
        problem.objective += block->objective;
    }
    if (params.assembleResidual) {
        for (const SnleResidualPiece& piece : block->residuals) {
            const auto& residual = piece.values;
            TARVO_ASSERT_MSG(isInputTarget || !(residual.Rows() == 0), "Residual must not be empty.");
            problem.interactionResiduals.push_back({piece.offset, std::cref(piece.values)});
        }
    }
    if (params.assembleDResidual) {
        for (const SnleDResidualPiece& piece : block->dresiduals) {
            const DResidualMatrix& matrix = piece.matrix;
            TARVO_ASSERT_MSG(snle::NumStoredValues(matrix) > 0, "DResidual must not be empty.");
            problem.interactionDResiduals.push_back({piece.rOffset, piece.cOffset, std::cref(piece.matrix),
                                                     piece.symmetricPair});
        }
    }
}

} // namespace

namespace dense_check {

// The dense alternative of an actor derivative, under the name the assertion reports.
template <typename T> using Matrix = ::tarvo::Matrix<T, -1, -1>;

void CheckColumnCache(const DResidualMatrix* actorMat, const CDirichletBC<float>* dirichlet) {
    TARVO_ASSERT_MSG(std::holds_alternative<Matrix<real>>(*actorMat) || !dirichlet->colValueIndices.empty(),
                     "Non-dense actors must cache column value indices for fast column zeroing of Dirichlet BCs.");
}

} // namespace dense_check

namespace {

MatrixViewVariant MutableView(DResidualMatrix& matrix) {
    switch (matrix.index()) {
    case 0:
        return MatrixViewVariant(std::in_place_index<0>, MakeView(std::get<0>(matrix)));
    case 1:
        return MatrixViewVariant(std::in_place_index<1>, MakeView(std::get<1>(matrix)));
    case 2:
        return MatrixViewVariant(std::in_place_index<2>, MakeView(std::get<2>(matrix)));
    case 3:
        return MatrixViewVariant(std::in_place_index<3>, DenseMatrixView(std::get<3>(matrix)));
    default:
        throw std::bad_variant_access();
    }
}

// The entries of `indices` inside [0, size); one Error line for the actor when any is not.
const std::vector<int>& ValidIndices(const DynamicArray<int32_t>& indices, int32_t size, const char* what,
                                     std::vector<int>& scratch) {
    scratch.clear();
    int32_t bad = 0;
    for (const int32_t index : indices) {
        if (index >= 0 && index < size) {
            scratch.push_back(index);
        } else {
            ++bad;
        }
    }
    if (bad > 0) {
        TARVO_LOG(LogChannel::Error, "%d Dirichlet %s outside the actor's %d entries skipped.", int(bad), what,
                  int(size));
    }
    return scratch;
}

Span<const int> AsSpan(const std::vector<int>& v) {
    return Span<const int>(v.data(), v.size());
}

} // namespace

namespace {

void ApplyDirichletRows(Span<const MemberBlocks> members, const AssemblyParams& params, SnleProblem<float>& problem) {
    if (!params.assembleResidual && !params.assembleDResidual) {
        return;
    }
    std::vector<int> scratch;
    for (const MemberBlocks& member : members) {
        const CDirichletBC<float>* dirichlet = member.dirichlet;
        if (dirichlet == nullptr || dirichlet->dofIndices.empty()) {
            continue;
        }
        const CDofOffset* offset = member.dofOffset;
        const CActorDofInfo* info = member.info;
        if (offset == nullptr) {
            continue;
        }
        const std::vector<int>& rows =
            ValidIndices(dirichlet->dofIndices, info == nullptr ? 0 : info->dofsSize, "DOFs", scratch);
        if (rows.empty()) {
            continue;
        }
        const int32_t u = offset->dofsOffset;
        if (params.assembleResidual) {
            for (auto& entry : problem.actorResiduals) {
                if (entry.offset == u) {
                    auto& residual = const_cast<Matrix<float, -1, 1>&>(entry.residual.get());
                    SetZeroOnRows(residual.View(), AsSpan(rows), 0);
                    break;
                }
            }
            for (auto& entry : problem.interactionResiduals) {
                auto& residual = const_cast<Matrix<float, -1, 1>&>(entry.residual.get());
                SetZeroOnRows(residual.View(), AsSpan(rows), u - entry.offset);
            }
        }
        if (params.assembleDResidual) {
            for (auto& entry : problem.actorDResiduals) {
                if (entry.offset != u) {
                    continue;
                }
                auto* actorMat = &const_cast<DResidualMatrix&>(entry.matrix.get());
                dense_check::CheckColumnCache(actorMat, dirichlet);
                const MatrixViewVariant view = MutableView(*actorMat);
                // Cached positions belong to a sparse storage; a dense block is zeroed by column.
                const bool dense = actorMat->index() == 3;
                const Span<const int> cached =
                    dense ? Span<const int>()
                          : Span<const int>(dirichlet->colValueIndices.data(), dirichlet->colValueIndices.size());
                SetZeroOnCols(view, AsSpan(rows), 0, MakeDResidualView(*actorMat), cached);
                SetZeroOnRows(view, AsSpan(rows), 0, 1.0f);
                break;
            }
            for (auto& entry : problem.interactionDResiduals) {
                const int32_t rOffset = entry.rOffset;
                const int32_t cOffset = entry.cOffset;
                const std::optional<DResidualView>& symmetricPair = entry.symmetricPair;
                TARVO_ASSERT_MSG((rOffset == cOffset) || symmetricPair.has_value(),
                                 "Off-diagonal interaction matrices must have a symmetric pair.");
                auto& matrix = const_cast<DResidualMatrix&>(entry.matrix.get());
                const MatrixViewVariant view = MutableView(matrix);
                SetZeroOnCols(view, AsSpan(rows), u - cOffset,
                              symmetricPair.has_value() ? *symmetricPair : MakeDResidualView(matrix),
                              Span<const int>());
                SetZeroOnRows(view, AsSpan(rows), u - rOffset, 0.0f);
            }
        }
    }
}

} // namespace

void ApplyDirichletRows(Registry& registry, const CIslandDescendants& descendants, const AssemblyParams& params,
                        SnleProblem<float>& problem) {
    std::vector<MemberBlocks> members;
    for (const entt::entity actor : descendants.actors) {
        members.push_back(LookUpMemberBlocks(registry, actor));
    }
    ApplyDirichletRows(Span<const MemberBlocks>(members), params, problem);
}

void AssembleIslandPipeline(Registry& registry, entt::entity island, const AssemblyParams& params,
                            SnleProblem<float>& problem) {
    const auto* hooks = registry.ctx().find<IslandAssemblyHooks>();
    AssembleIslandPipeline(registry, island, params, problem, hooks != nullptr ? *hooks : DefaultIslandAssemblyHooks(),
                           DefaultDerivedStatePipelines());
}

void AssembleIslandPipeline(Registry& registry, entt::entity island, const AssemblyParams& params,
                            SnleProblem<float>& problem, const IslandAssemblyHooks& hooks,
                            const DerivedStatePipelines& derivedState) {
    const CIslandDescendants& descendants = registry.get<CIslandDescendants>(island);
    const int32_t target = int32_t(params.gradTarget);
    const bool isInputTarget = target == 3 || target == 4;
    // Only targets 0 and 1 start the actors' own contact detection; the others must neither raise
    // nor wait for the contact semaphores, or nothing would lower them.
    const bool contactWork = target == 0 || target == 1;
    const IslandStepBindings* step = InStepBindings(registry, island);
    // An island that began its step with no contact work has none to detect, set up or assemble.
    const bool contactFree = contactWork && step != nullptr && step->noContactWork;
    const bool withSharedBlocks = target % 3 < 2;
    LazySemaphore pipeline;
    LazySemaphore soft;
    LazySemaphore articulated;
    LazySemaphore derived;
    // Read before any task may change which derivative the blocks hold.
    const bool block3 = ComputeBlock3Flag(registry, descendants, params, step);

    if (problem.HasSolutionChangedSinceLastAssembly()) {
        if (contactWork && !contactFree) {
            for (const entt::entity actor : descendants.actors) {
                const auto* comp = registry.try_get<CActorAsyncContactSemaphore>(actor);
                if (comp == nullptr || comp->asyncContactUpToDate == nullptr || !registry.all_of<TagUseContact>(actor)) {
                    continue;
                }
                TARVO_ASSERT_MSG(comp->asyncContactUpToDate->IsDone(),
                                 "Should be incremented and decremented exactly once per assembly");
                comp->asyncContactUpToDate->Add(1);
            }
        }
        const auto update = [&registry, target, &descendants, &derivedState, contactFree] {
            UpdateDerivedStateBeforeAssembly(registry, GradTarget(target), descendants, derivedState, !contactFree);
        };
        // Without deformable bodies nothing runs beside the derived state before it is waited for:
        // this thread runs it (and joins its parallel loops) rather than sleep while a worker does.
        if (descendants.softActors.empty() && descendants.shellActors.empty() && descendants.rodActors.empty()) {
            update();
        } else {
            RunTask(derived, "UpdateDerivedStateBeforeAssembly", update);
        }
    }

    // The actor's contact semaphore to wait on before its contact terms, if any.
    const auto contactSemaphoreOf = [&registry, contactWork](entt::entity e) -> const TaskSemaphore* {
        if (!contactWork || !registry.all_of<TagUseContact>(e)) {
            return nullptr;
        }
        const auto* comp = registry.try_get<CActorAsyncContactSemaphore>(e);
        return comp == nullptr ? nullptr : comp->asyncContactUpToDate.get();
    };
    const auto deformableTask = [&](const std::vector<entt::entity>& list, const IslandAssemblyHooks::EntityFn& body,
                                    const IslandAssemblyHooks::EntityFn& contact, LazySemaphore* countedOn,
                                    std::string_view name) {
        if ((!body && !contact) || list.empty()) {
            return;
        }
        const TaskSemaphore* counted = countedOn == nullptr ? nullptr : &countedOn->Get();
        for (const entt::entity e : list) {
            if (counted != nullptr) {
                counted->Add(1);
            }
            RunTask(pipeline, name, [&registry, &params, &body, &contact, counted, e, contactSemaphoreOf] {
                const TaskSemaphore* contactReady = contactSemaphoreOf(e);
                if (body) {
                    body(params, registry, e);
                }
                if (contactReady != nullptr) {
                    contactReady->Wait();
                }
                if (contact) {
                    contact(params, registry, e);
                }
                if (counted != nullptr) {
                    counted->Done(1);
                }
            });
        }
    };
    deformableTask(descendants.softActors, hooks.softBody, hooks.softAsyncContact, &soft, "soft::AssembleBody");
    deformableTask(descendants.shellActors, hooks.shellBody, hooks.shellAsyncContact, nullptr, "shell::AssembleBody");
    deformableTask(descendants.rodActors, hooks.rodBody, hooks.rodAsyncContact, nullptr, "rod::AssembleBody");

    derived.Wait();

    const auto assembleBodies = [&registry, &descendants, step, &params] {
        RunRigidPart(registry, descendants, step != nullptr ? &step->rigidAssembly : nullptr, rigid::EntityAssemble,
                     params);
    };
    bool rigidAssembled = false;
    if (contactFree) {
        // What the synchronous contact assembly concludes for an island without contact pairs.
        if (auto* snle = registry.try_get<CIslandContactSnle>(island)) {
            snle->useInSolver = false;
        }
    } else if (withSharedBlocks && hooks.islandSyncContact &&
               registry.all_of<CIslandDofInfo, CIslandDescendants, CIslandContactSnle>(island)) {
        const auto contactPairs = [&registry, &params, &hooks, block3, island] {
            hooks.islandSyncContact(params, block3, registry, island);
        };
        if (HasOnlyRigidActors(descendants)) {
            // Beside the contact pairs an island of rigid bodies assembles only the bodies: they go
            // to a worker, and this thread takes the pairs and joins their buckets rather than
            // sleep until the task that holds them ends.
            RunTask(pipeline, "rigid::EntityAssemble", assembleBodies);
            rigidAssembled = true;
            contactPairs();
        } else {
            RunTask(pipeline, "AssembleIslandSyncContact", contactPairs);
        }
    }
    LazySemaphore constraints;
    if (withSharedBlocks && hooks.compoundConstraints) {
        for (const entt::entity e : descendants.compoundActors) {
            if (registry.all_of<TagCompoundActor, CGroupMembers, CCompoundConstraintSnle>(e)) {
                RunTask(constraints, "compound::AssembleConstraints",
                        [&registry, &params, &hooks, e] { hooks.compoundConstraints(params, registry, e); });
            }
        }
    }
    if (hooks.asyncSkinnedContact) {
        for (const auto* list : {&descendants.compoundActors, &descendants.softSkinnedActors, &descendants.rodActors}) {
            for (const entt::entity e : *list) {
                if (registry.all_of<TagSkinnedContact>(e)) {
                    RunTask(pipeline, "AssembleAsyncSkinnedContact", [&registry, &params, &hooks, block3, e] {
                        hooks.asyncSkinnedContact(params, block3, registry, e);
                    });
                }
            }
        }
    }
    if (!rigidAssembled) {
        assembleBodies();
    }
    constraints.Wait();
    if (hooks.articulatedBody) {
        for (const entt::entity e : descendants.compoundActors) {
            if (registry.all_of<TagArticulatedActor, CActorSnle>(e)) {
                articulated.Add(1);
                RunTask(pipeline, "articulated::EntityAssemble",
                        [&registry, &params, &hooks, articulated = articulated.Get(), e] {
                            hooks.articulatedBody(params, registry, e);
                            articulated.Done(1);
                        });
            }
        }
    }
    if (hooks.skinnedBody) {
        skinned::PrepareHessianTurns(registry, ListOf(descendants.softSkinnedActors), params);
        for (const entt::entity e : descendants.softSkinnedActors) {
            RunTask(pipeline, "skinned::EntityAssembleBody",
                    [&registry, &params, &hooks, soft = soft.Get(), articulated = articulated.Get(), e] {
                        hooks.skinnedBody(params, soft, articulated, registry, e);
                    });
        }
    }
    pipeline.Wait();
    if (params.assembleDResidual && target == 0) {
        rigid::RegulariseStaticBlocks(registry, Span<const entt::entity>(descendants.rigidActors.data(),
                                                                          descendants.rigidActors.size()));
    }

    if (params.assembleObjective) {
        problem.objective = 0.0;
    }
    if (params.assembleResidual) {
        problem.actorResiduals.clear();
        problem.interactionResiduals.clear();
        problem.actorConvergenceWeights.clear();
    }
    if (params.assembleDResidual) {
        problem.actorDResiduals.clear();
        problem.interactionDResiduals.clear();
        problem.actorPreconditioners.clear();
    }
    // One pass: each actor's convergence weights are refreshed before its blocks are listed; no
    // actor's listing reads another's weights.
    const auto list = [&](const MemberBlocks& m) {
        if (m.snle != nullptr && m.weights != nullptr) {
            UpdateActorConvergenceWeights(registry, m.actor, *m.snle, *m.weights);
        }
        int32_t offset = 0;
        if (m.snle != nullptr && m.snle->useInSolver && OffsetFor(m, target, offset)) {
            if (params.assembleObjective) {
                problem.objective += m.snle->objective;
            }
            if (params.assembleResidual) {
                const Matrix<float, -1, 1>& res = ActiveResidual(*m.snle);
                TARVO_ASSERT_MSG(isInputTarget || !(res.Rows() == 0), "Residual must not be empty.");
                problem.actorResiduals.push_back({offset, std::cref(res)});
                const auto& weights =
                    m.weights != nullptr ? *m.weights : registry.get<CActorConvergenceWeights>(m.actor);
                TARVO_ASSERT_MSG(weights.isValid, "Invalid actor convergence weights.");
                problem.actorConvergenceWeights.push_back({offset, std::cref(weights.values)});
            }
            if (params.assembleDResidual) {
                const DResidualMatrix& dRes = ActiveDResidual(*m.snle);
                TARVO_ASSERT(GetNumRows(dRes) > 0);
                problem.actorDResiduals.push_back({offset, std::cref(dRes)});
                problem.actorPreconditioners.push_back(
                    {offset, std::ref(ActivePreconditioner(*m.snle)), ActiveHint(*m.snle)});
            }
        }
        MergeShared(m.compoundConstraints, params, isInputTarget, problem);
        MergeShared(m.skinnedContact, params, isInputTarget, problem);
        MergeShared(m.skinnedInteraction, params, isInputTarget, problem);
    };
    if (step != nullptr) {
        for (const MemberBlocks& m : step->memberBlocks) {
            list(m);
        }
        MergeShared(step->islandContact, params, isInputTarget, problem);
        ApplyDirichletRows(Span<const MemberBlocks>(step->memberBlocks), params, problem);
        return;
    }
    for (const entt::entity actor : descendants.actors) {
        list(LookUpMemberBlocks(registry, actor));
    }
    MergeShared(registry.try_get<CIslandContactSnle>(island), params, isInputTarget, problem);
    ApplyDirichletRows(registry, descendants, params, problem);
}

// ---- the island's problem

namespace {

// Writes the actors' prescribed pose values into the island solution; returns whether any was
// written. Indices outside the actor's pose entries and values missing for them are skipped.
bool ImposeDirichletPoses(Registry& reg, const CIslandDescendants& descendants, DenseVectorViewOf<float> solution) {
    bool wrote = false;
    std::vector<int> scratch;
    for (const entt::entity actor : descendants.actors) {
        const auto* dirichlet = reg.try_get<CDirichletBC<float>>(actor);
        if (dirichlet == nullptr || dirichlet->poseIndices.empty()) {
            continue;
        }
        const int64_t bcSize = isize(dirichlet->poseIndices);
        TARVO_ASSERT_MSG((!reg.any_of<TagRomActor>(actor)), "ROM does not support Dirichlet bc yet!");
        TARVO_ASSERT(isize(dirichlet->poseValues) == bcSize);
        const auto* offset = reg.try_get<CDofOffset>(actor);
        const auto* info = reg.try_get<CActorDofInfo>(actor);
        // A reduced-order slice holds no node values: nothing is written into it.
        if (reg.any_of<TagRomActor>(actor) || offset == nullptr) {
            continue;
        }
        // Only as many entries as have values, and only inside both the actor's slice and the vector.
        int32_t size = info == nullptr ? 0 : info->poseSize;
        size = std::min(size, std::max(solution.Rows() - offset->poseOffset, 0));
        int32_t bad = 0;
        for (int64_t i = 0; i < bcSize; ++i) {
            const int32_t index = dirichlet->poseIndices[size_t(i)];
            if (i >= isize(dirichlet->poseValues) || index < 0 || index >= size || offset->poseOffset < 0) {
                ++bad;
                continue;
            }
            solution[offset->poseOffset + index] = dirichlet->poseValues[size_t(i)];
            wrote = true;
        }
        // A rigid body's prescribed orientation is absolute, its solution rotation relative to the
        // stage start: the written quaternion becomes one.
        const auto* stageStart = reg.try_get<CRigidState<TimeStep::StageStart>>(actor);
        const bool rigidRotation =
            reg.all_of<TagRigidActor>(actor) && !reg.all_of<TagArticulatedLinkActor>(actor) && stageStart != nullptr &&
            size >= 7 && std::any_of(dirichlet->poseIndices.begin(), dirichlet->poseIndices.end(),
                                     [](int32_t index) { return index >= 3 && index < 7; });
        if (rigidRotation) {
            float* q = solution.Data() + offset->poseOffset + 3;
            const Quaternion relative = Quaternion{q[0], q[1], q[2], q[3]} * stageStart->value.rotation.Conjugate();
            q[0] = relative.x;
            q[1] = relative.y;
            q[2] = relative.z;
            q[3] = relative.w;
        }
        if (bad > 0) {
            TARVO_LOG(LogChannel::Error, "%d Dirichlet pose entries outside the actor's %d entries skipped.", int(bad),
                      int(size));
        }
    }
    return wrote;
}

} // namespace

namespace {

// Where the island's bodies go at their stage-start velocities over the stage, as an increment.
// Only islands with contact work predict: a stage starts from its stage-start state, where the
// regularised friction of every contact is in its stick regime whatever the body's speed, and
// the first derivative then pins a sliding body to its contacts; a body carried on at its
// velocity starts in the regime the stage heads for. Free bodies gain nothing from it.
bool PredictIslandIncrement(Registry& registry, entt::entity island, DenseVectorViewOf<float> increment) {
    const IslandStepBindings* bound = InStepBindings(registry, island);
    if (bound == nullptr || bound->noContactWork) {
        return false;
    }
    std::fill(increment.Data(), increment.Data() + std::max(increment.Rows(), 0), 0.0f);
    bool moves = false;
    for (const entt::entity actor : registry.get<CIslandDescendants>(island).rigidActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](RigidFilter, NotALink, const CDofOffset& offset, const CTimeIntegratorState& intState,
                                   const CRigidState<TimeStep::StageStart>& stageStart,
                                   const CRigidVel<TimeStep::StageStart>& velocity) {
                                   moves = rigid::EntityPredictIncrement(increment, offset, intState, stageStart,
                                                                         velocity) ||
                                           moves;
                               });
    }
    return moves;
}

SnleProblemFunctions<float> IslandProblemFunctions(Registry& registry, entt::entity island, bool withSolutionHooks) {
    Registry* reg = &registry;
    SnleProblemFunctions<float> functions;
    functions.assemble = [reg, island](SnleProblem<float>& problem, const AssemblyParams& params) {
        AssembleIslandPipeline(*reg, island, params, problem);
    };
    // Of the fitted Hessians only the contacts' friction one has a term in the island's assembly:
    // nothing in it saturates a joint's friction or a constraint.
    functions.fittedHessianChoicesRead = SaturationHessianParams{true, false, false};
    if (withSolutionHooks) {
        functions.onPostNewSolution = [reg, island](SnleProblem<float>& problem) {
            const auto x = problem.GetSolution();
            PostNewSolutionLocalPipeline(*reg, island, DenseVectorViewOf<float>(const_cast<float*>(x.Data()), x.Rows()));
        };
        functions.onPostNewIncrement = [reg, island](SnleProblem<float>& problem) {
            const auto x = problem.GetSolution();
            PostNewIncrementLocalPipeline(*reg, island, problem.GetIncrement().ConstView(),
                                          DenseVectorViewOf<float>(const_cast<float*>(x.Data()), x.Rows()));
        };
        functions.predictIncrement = [reg, island](SnleProblem<float>& problem) {
            return PredictIslandIncrement(*reg, island, problem.GetIncrement());
        };
    }
    return functions;
}

// Gathers the island's state into the problem's solution with the Dirichlet pose values imposed
// (then scattered back into the actors); `solution` is scratch of the problem's solution size.
void LoadIslandSolution(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                        SnleProblem<float>& problem, Matrix<float, -1, 1>& solution) {
    solution.Resize(problem.GetSolutionSize());
    solution.SetZero();
    const IslandStepBindings* bound = InStepBindings(registry, island);
    GetIslandSolutions(solution.View(), registry, descendants, bound);
    const bool imposed = ImposeDirichletPoses(registry, descendants, solution.View());
    problem.SetSolution(solution.ConstView(), false);
    if (imposed) {
        SetIslandSolutions(registry, descendants, problem.GetSolution(), bound);
        PostNewSolutionLocalPipeline(registry, island, solution.View());
        problem.SetSolution(solution.ConstView(), false);
    }
}

} // namespace

std::unique_ptr<SnleProblem<float>> InitIslandProblem(Registry& registry, entt::entity island,
                                                      const CIslandDescendants& descendants, bool withSolutionHooks) {
    const CIslandDofInfo& dofInfo = registry.get<CIslandDofInfo>(island);
    auto problem = std::make_unique<SnleProblem<float>>(dofInfo.dofsSize, dofInfo.solutionSize,
                                                        IslandProblemFunctions(registry, island, withSolutionHooks));
    Matrix<float, -1, 1> solution;
    LoadIslandSolution(registry, island, descendants, *problem, solution);
    return problem;
}

namespace {

Matrix<float, -1, -1> DenseOf(const DResidualView& view) {
    switch (view.index()) {
    case 0: {
        const auto& m = std::get<0>(view);
        return details::ToDense(details::BlockCompressedRows<float, 3>{m.blockCols, m._ptr, m._idx, m._v});
    }
    case 1: {
        const auto& m = std::get<1>(view);
        return details::ToDense(details::BlockCompressedRows<float, 4>{m.blockCols, m._ptr, m._idx, m._v});
    }
    case 2: {
        const auto& m = std::get<2>(view);
        return details::ToDense(details::CompressedRows<float>{m.cols, m._ptr, m._idx, m._v});
    }
    case 3:
        return Matrix<float, -1, -1>(std::get<3>(view));
    default:
        throw std::bad_variant_access();
    }
}

} // namespace

void AssembleIsland(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                    DenseVectorViewOf<float> residual, DenseMatrixView derivative) {
    TARVO_ASSERT_MSG(isize(descendants.actors) > 0, "Empty islands should have been pruned");
    std::unique_ptr<SnleProblem<float>> problem = InitIslandProblem(registry, island, descendants, false);
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    const IntegrationMethod method = simulation == nullptr ? IntegrationMethod::BackwardEuler
                                                           : simulation->integrationMethod;
    const TimeIntegratorParams integrationParams = CreateIslandTimeIntegrationParams(registry, descendants, method);
    TARVO_ASSERT_MSG(integrationParams.numStages == 1, "Only one stage is supported for assembly");
    if (integrationParams.numStages < 1) {
        return;
    }
    SetTimeIntegratorState(registry, Span<const entt::entity>(descendants.actors), integrationParams, 0);
    PreFirstStageLocalPipeline(registry, descendants);
    PreStageLocalPipeline(registry, descendants, *problem);

    AssemblyParams params;
    params.assembleObjective = false;
    params.assembleResidual = residual.Rows() > 0;
    params.assembleDResidual = derivative.Rows() > 0 && derivative.Cols() > 0;
    params.projectPsd = false;
    params.saturationHessian.contactFriction = true;
    params.saturationHessian.jointFriction = false;
    params.saturationHessian.constraintSaturation = true;
    params.gradTarget = GradTarget::CurrentState;
    problem->UpdateObjResDRes(params);

    if (params.assembleResidual) {
        const auto r = problem->GetResidual();
        const int32_t count = std::min(residual.Rows(), r.Rows());
        for (int32_t i = 0; i < count; ++i) {
            residual[i] = r[i];
        }
    }
    if (params.assembleDResidual) {
        const Matrix<float, -1, -1> dense = DenseOf(problem->GetDResidual());
        const int32_t rows = std::min(derivative.Rows(), dense.Rows());
        const int32_t cols = std::min(derivative.Cols(), dense.Cols());
        for (int32_t c = 0; c < cols; ++c) {
            for (int32_t r = 0; r < rows; ++r) {
                derivative(r, c) = dense(r, c);
            }
        }
    }
}

// ---- the island's step

namespace {

bool AllFinite(ConstDenseVectorViewOf<float> x) {
    for (int32_t i = 0; i < x.Rows(); ++i) {
        if (!std::isfinite(x[i])) {
            return false;
        }
    }
    return true;
}

void RecordIsland(Registry& registry, const CIslandDescendants& descendants) {
    if (!registry.ctx().contains<TagSceneRecordingEnabled>()) {
        return;
    }
    // The recorder puts its switches beside the tag; without them the defaults hold.
    const auto* found = registry.ctx().find<RecordingParams>();
    const RecordingParams params = found != nullptr ? *found : RecordingParams{};
    if (params.recordTargetState) {
        for (const entt::entity actor : descendants.compoundActors) {
            if (registry.all_of<TagArticulatedActor, CControllerConstraints, CRecordingData>(actor)) {
                articulated::compound::RecordTargetState(registry, actor, registry.get<CRecordingData>(actor));
            }
        }
    }
    if (params.recordDynamicActorState) {
        InvokeForList(registry, descendants.rigidActors,
                      [](RigidFilter, const CRigidState<TimeStep::Current>& state,
                         const CRigidVel<TimeStep::Current>& velocity,
                         CRecordingData& data) { rigid::RecordState(state, velocity, data); });
        deformable::RecordingPipeline(registry, Span<const entt::entity>(descendants.actors));
        rom::RecordingPipeline(registry, Span<const entt::entity>(descendants.softActors));
        for (const entt::entity actor : descendants.compoundActors) {
            if (registry.all_of<TagArticulatedActor, CRecordingData>(actor)) {
                articulated::compound::RecordState(registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor),
                                                   registry.get<CArticulatedJointVels<TimeStep::Current>>(actor),
                                                   registry.try_get<CControllerTarget<TimeStep::Previous>>(actor),
                                                   registry.get<CRecordingData>(actor));
            }
        }
    }
}

} // namespace

void RecordIslandQueries(Registry& registry, const CIslandDescendants& descendants) {
    if (!registry.ctx().contains<TagSceneRecordingEnabled>()) {
        return;
    }
    const auto* found = registry.ctx().find<RecordingParams>();
    const RecordingParams params = found != nullptr ? *found : RecordingParams{};
    if (!params.recordContactPoints && !params.recordNodeContactForces && !params.recordSdfDistances) {
        return;
    }
    // The query recorders read their switch from each collection's own copy.
    for (const entt::entity actor : descendants.actors) {
        auto* data = registry.try_get<CRecordingData>(actor);
        if (data == nullptr) {
            continue;
        }
        if (const auto* query = registry.try_get<CQueryContactPoints>(actor)) {
            RecordQueryContactPoints(*query, *data);
        }
        if (const auto* query = registry.try_get<CQueryNodeContactForces>(actor)) {
            RecordQueryNodeContactForces(*query, *data);
        }
        if (const auto* query = registry.try_get<CQuerySdfDistances>(actor)) {
            RecordQuerySdfDistances(*query, *data);
        }
    }
}

void SetActorStageOutcomes(Registry& registry, const CIslandDescendants& descendants,
                           const SnleProblem<float>& problem, const NewtonSolverStatus<float>& result) {
    TARVO_ASSERT_MSG(result.convergence != ConvergenceStatus::None, "Convergence status has not been set.");
    const bool perActor = !result.actorStatus.empty() && result.convergence != ConvergenceStatus::Diverged;
    for (const entt::entity actor : descendants.actors) {
        auto* status = registry.try_get<CConvergenceStatus>(actor);
        if (status == nullptr) {
            continue;
        }
        ConvergenceStatus outcome = result.convergence;
        const auto* offset = registry.try_get<CDofOffset>(actor);
        const auto* snle = registry.try_get<CActorSnle>(actor);
        if (perActor && offset != nullptr && snle != nullptr && snle->useInSolver) {
            for (size_t j = 0; j < problem.actorResiduals.size(); ++j) {
                if (problem.actorResiduals[j].offset == offset->dofsOffset) {
                    if (j < result.actorStatus.size()) {
                        outcome = result.actorStatus[j];
                    }
                    break;
                }
            }
        }
        status->stageStatus = outcome;
        status->stepStatus = std::max(status->stepStatus, outcome);
    }
}

bool CheckImplicitStage(const TimeIntegratorParams& params, int32_t stage) {
    const int32_t n = params.numStages;
    const bool isImplicitStage = params.stageMatrix.Data()[int64_t(stage) * n + stage] != 0.0f;
    TARVO_ASSERT_MSG(isImplicitStage, "Explicit time integration stages not supported yet.");
    return isImplicitStage;
}

} // namespace tarvo::solver

namespace tarvo {

// What one island's Newton steps keep between steps (see CIslandSolverStats).
struct IslandNewtonWork {
    // The layout the solver and the problem were built for.
    std::shared_ptr<PreconditionerRecyclingManager<float>> store;
    int32_t dofsSize = -1;
    int32_t solutionSize = -1;
    std::unique_ptr<NewtonSolver<float>> solver;
    std::unique_ptr<SnleProblem<float>> problem;
    Matrix<float, -1, 1> solution;
    Matrix<float, -1, 1> stageStart;
    // The table of the method the island used last, made anew only when that method changes.
    std::optional<IntegrationMethod> method;
    TimeIntegratorParams integration;
    // The latest stage's solve, solved into again by the next so that its arrays are reused.
    NewtonSolverStatus<float> status;
    // Set for the length of a step; the arrays keep their storage from step to step.
    solver::IslandStepBindings step;
};

} // namespace tarvo

namespace tarvo::solver {
namespace {

// The island step running on this thread, the innermost when a wait runs another island's step:
// the step's own assemblies and pipelines find their bindings without looking the island up.
struct RunningStep {
    const Registry* registry = nullptr;
    entt::entity island = entt::null;
    const IslandStepBindings* step = nullptr;
};
thread_local RunningStep t_runningStep;

} // namespace

const IslandStepBindings* InStepBindings(const Registry& registry, entt::entity island) {
    if (t_runningStep.registry == &registry && t_runningStep.island == island) {
        return t_runningStep.step;
    }
    const auto* stats = registry.try_get<CIslandSolverStats>(island);
    return stats != nullptr && stats->work != nullptr && stats->work->step.inStep ? &stats->work->step : nullptr;
}

namespace {

// Looks the members' components up again unless the bindings were made for these member lists
// and no entity has gained or lost a component and no context value has come or gone since: a
// scene whose actors neither come nor go nor change kind binds them once.
void BindIslandStep(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                    IslandStepBindings& step) {
    if (step.mark.Holds(registry) && step.actors == descendants.actors && step.rigidActors == descendants.rigidActors &&
        step.softActors == descendants.softActors) {
        return;
    }
    // Made between steps only (the step's flags are clear), so everything starts afresh.
    step = IslandStepBindings{};
    for (const entt::entity e : descendants.rigidActors) {
        IslandStepBindings::RigidAssembly::TryBind(registry, e, step.rigidAssembly);
        decltype(step.rigidPreFirstStage)::value_type::TryBind(registry, e, step.rigidPreFirstStage);
        decltype(step.rigidPreStage)::value_type::TryBind(registry, e, step.rigidPreStage);
        decltype(step.rigidPostStage)::value_type::TryBind(registry, e, step.rigidPostStage);
        decltype(step.rigidPostNewIncrement)::value_type::TryBind(registry, e, step.rigidPostNewIncrement);
    }
    for (const entt::entity e : descendants.softActors) {
        decltype(step.softPreFirstStage)::value_type::TryBind(registry, e, step.softPreFirstStage);
        decltype(step.softPreStage)::value_type::TryBind(registry, e, step.softPreStage);
        decltype(step.softPostStage)::value_type::TryBind(registry, e, step.softPostStage);
    }
    for (const entt::entity actor : descendants.actors) {
        if (CActorConvergenceWeights* weights = WeightsStaleAtFirstStage(registry, actor)) {
            step.staleWeights.push_back(weights);
        }
        if (const std::optional<MemberSlice> slice = LookUpMemberSlice(registry, actor)) {
            step.memberSlices.push_back(*slice);
        }
        step.memberBlocks.push_back(LookUpMemberBlocks(registry, actor));
        step.contactWork.push_back(LookUpContactWorkComponents(registry, actor));
    }
    step.islandContact = registry.try_get<CIslandContactSnle>(island);
    step.actors = descendants.actors;
    step.rigidActors = descendants.rigidActors;
    step.softActors = descendants.softActors;
    step.mark.Set(registry);
}

// Brings the kept solver and problem to the island's current layout and state, as a new solver
// and a new problem would be: the solver's parameters (and with them a new linear solver, so no
// tolerance or recycled subspace carries over from the last step) are set anew every step, the
// problem is rebuilt only when its sizes or the island's preconditioner store (its members)
// changed, and the island's state is gathered into its solution.
void PrepareIslandNewtonWork(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                             const SolverParams& solverParams, IslandNewtonWork& work) {
    const CIslandDofInfo& dofInfo = registry.get<CIslandDofInfo>(island);
    const CIslandPreconditioner& store = registry.get<CIslandPreconditioner>(island);
    NewtonSolverParams newtonParams;
    GetIslandNewtonParams(dofInfo.dofsSize, solverParams, newtonParams);
    const bool sameLayout = work.solver != nullptr && work.problem != nullptr && work.store == store &&
                            work.dofsSize == dofInfo.dofsSize && work.solutionSize == dofInfo.solutionSize;
    if (sameLayout) {
        work.solver->SetParams(newtonParams);
    } else {
        work.store = store;
        work.dofsSize = dofInfo.dofsSize;
        work.solutionSize = dofInfo.solutionSize;
        work.solver = std::make_unique<NewtonSolver<float>>(newtonParams, store);
        work.problem = std::make_unique<SnleProblem<float>>(dofInfo.dofsSize, dofInfo.solutionSize,
                                                            IslandProblemFunctions(registry, island, true));
    }
    LoadIslandSolution(registry, island, descendants, *work.problem, work.solution);
}

} // namespace

IslandWorkFootprint FootprintOfIslandWork(const Registry& registry, entt::entity island) {
    const auto* stats = registry.try_get<CIslandSolverStats>(island);
    if (stats == nullptr || stats->work == nullptr) {
        return {};
    }
    const IslandNewtonWork& work = *stats->work;
    std::vector<std::pair<uintptr_t, uintptr_t>> blocks;
    const auto add = [&blocks](const void* block, size_t bytes) {
        if (block != nullptr && bytes != 0) {
            const auto first = reinterpret_cast<uintptr_t>(block);
            blocks.emplace_back(first, first + bytes);
        }
    };
    const auto addVector = [&add](const auto& v) { add(v.data(), v.size() * sizeof(v[0])); };
    const auto addArray = [&add](const auto& v) { add(v.Data(), size_t(v.Rows()) * sizeof(float)); };
    add(&work, sizeof(work));
    add(work.solver.get(), sizeof(NewtonSolver<float>));
    add(work.problem.get(), sizeof(SnleProblem<float>));
    addArray(work.solution);
    addArray(work.stageStart);
    addArray(work.status.linearSolution);
    addArray(work.status.solveStart);
    addArray(work.status.stepStart);
    if (work.problem != nullptr) {
        addArray(work.problem->GetResidual());
        addArray(work.problem->GetSolution());
        addArray(work.problem->GetIncrement());
    }
    addVector(work.step.rigidAssembly);
    addVector(work.step.rigidPreStage);
    addVector(work.step.rigidPostStage);
    addVector(work.step.rigidPostNewIncrement);
    addVector(work.step.memberSlices);
    addVector(work.step.memberBlocks);
    addVector(work.step.contactWork);
    for (const MemberBlocks& member : work.step.memberBlocks) {
        if (member.snle != nullptr) {
            add(member.snle, sizeof(*member.snle));
            addArray(member.snle->fullResidual);
        }
        if (member.weights != nullptr) {
            add(member.weights, sizeof(*member.weights));
            addArray(member.weights->values);
        }
        add(member.dofOffset, sizeof(*member.dofOffset));
        add(member.dirichlet, sizeof(*member.dirichlet));
    }
    // As lines, blocks that share or neighbour a line merged.
    for (auto& [first, last] : blocks) {
        first &= ~uintptr_t(63);
        last = (last + 63) & ~uintptr_t(63);
    }
    std::sort(blocks.begin(), blocks.end());
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    for (const auto& [first, last] : blocks) {
        if (!ranges.empty() && first <= ranges.back().second + 64) {
            ranges.back().second = std::max(ranges.back().second, last);
        } else {
            ranges.emplace_back(first, last);
        }
    }
    // An island of many members is not fetched whole: beyond this many lines the fetch would only
    // push out what the step before it still reads.
    IslandWorkFootprint footprint;
    uint32_t budget = IslandWorkFootprint::kMaxLines;
    for (size_t r = 0; r < ranges.size() && r < IslandWorkFootprint::kMaxRanges; ++r) {
        footprint.begin[r] = ranges[r].first;
        footprint.lines[r] = std::min(uint32_t((ranges[r].second - ranges[r].first) / 64), budget);
        budget -= footprint.lines[r];
        footprint.count = uint32_t(r + 1);
    }
    return footprint;
}

bool StepIslandNewtonAsync(Registry& registry, entt::entity island, const CIslandDescendants& descendants) {
    TARVO_ASSERT_MSG(descendants.actors.size() > 0, "Empty islands should have been pruned");
    if (descendants.actors.empty()) {
        return false;
    }
    auto& stats = registry.get<CIslandSolverStats>(island);
    stats.ClearStages();
    for (const entt::entity actor : descendants.actors) {
        if (auto* status = registry.try_get<CConvergenceStatus>(actor)) {
            status->stepStatus = ConvergenceStatus::None;
        }
    }
    const SolverParams& solverParams = registry.ctx().get<CSimulationParams>();
    if (stats.work == nullptr) {
        stats.work = std::make_shared<IslandNewtonWork>();
    }
    IslandNewtonWork& work = *stats.work;
    // Used for this step only; an assembly or pipeline outside a step always does the contact
    // work and looks the members' components up.
    struct StepBindingsScope {
        IslandStepBindings& step;
        RunningStep outer = t_runningStep;
        ~StepBindingsScope() {
            t_runningStep = outer;
            step.inStep = false;
            step.noContactWork = false;
        }
    } stepBindings{work.step};
    BindIslandStep(registry, island, descendants, work.step);
    work.step.noContactWork = HasNoContactWork(registry, Span<const ContactWorkComponents>(work.step.contactWork));
    work.step.inStep = true;
    t_runningStep = {&registry, island, &work.step};
    PrepareIslandNewtonWork(registry, island, descendants, solverParams, work);
    NewtonSolver<float>& solver = *work.solver;
    SnleProblem<float>* problem = work.problem.get();
    const IntegrationMethod method = IslandIntegrationMethod(registry, descendants, solverParams.integrationMethod);
    if (work.method != method) {
        work.integration = integration::MakeTimeIntegratorParams(method);
        work.method = method;
    }
    const TimeIntegratorParams& integrationParams = work.integration;

    const Span<const entt::entity> actors(descendants.actors);
    if (integrationParams.numStages <= 0) {
        // Nothing was solved: that is no success.
        for (const entt::entity actor : descendants.actors) {
            if (auto* status = registry.try_get<CConvergenceStatus>(actor)) {
                status->stageStatus = ConvergenceStatus::Diverged;
                status->stepStatus = ConvergenceStatus::Diverged;
            }
        }
        return false;
    }
    bool converged = true;
    const int32_t n = integrationParams.numStages;
    for (int32_t s = 0; s < n; ++s) {
        CheckImplicitStage(integrationParams, s);
        SetTimeIntegratorState(registry, actors, integrationParams, s);
        if (s == 0) {
            PreFirstStage(registry, descendants, &work.step);
        }
        PreStage(registry, descendants, *problem, &work.step);
        Matrix<float, -1, 1>& stageStart = work.stageStart;
        stageStart = problem->GetSolution();

        solver.Solve(*problem, work.status);
        NewtonSolverStatus<float>& result = work.status;
        // A diverged or non-finite stage hands on its starting point, never its last iterate.
        if (!AllFinite(problem->GetSolution())) {
            result.convergence = ConvergenceStatus::Diverged;
        }
        if (result.convergence == ConvergenceStatus::Diverged) {
            problem->SetSolution(stageStart.ConstView(), true);
        }
        IslandStageSolverStats record;
        record.residualNorm = result.resNorm;
        record.iterations = result.iter;
        record.convergence = int32_t(result.convergence);
        record.lineSearchIterations = result.totalLineSearchIter;
        stats.AddStage(record);
        SetIslandSolutions(registry, descendants, problem->GetSolution(), &work.step);
        SetActorStageOutcomes(registry, descendants, *problem, result);
        PostStage(registry, descendants, &work.step);
        converged = converged && result.convergence == ConvergenceStatus::Converged;
    }
    PostLastStageLocalPipeline(registry, descendants);
    RecordIsland(registry, descendants);
    return converged;
}

} // namespace tarvo::solver
