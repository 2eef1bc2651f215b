#include "step/tarvo_island_assembly.h"

#include <algorithm>
#include <optional>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "system/tarvo_actor_convergence.h"
#include "articulated/tarvo_articulated_assembly.h"
#include "articulated/tarvo_articulated_joint_space.h"
#include "actor/tarvo_compound.h"
#include "contact/tarvo_contact_island_assembly.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid_assembly.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "rod/tarvo_rod_contact.h"
#include "rom/tarvo_soft_rom_projection.h"
#include "shell/tarvo_shell_assembly.h"
#include "shell/tarvo_shell_contact.h"
#include "skinning/tarvo_skinned_contact_assembly.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft_assembly.h"
#include "step/tarvo_island_step_bindings.h"
#include "system/tarvo_snle.h"

namespace tarvo::solver {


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
    // Only a plain rigid body: the general paths take the mixed kinds in their own order.
    m.rigidSpacing = registry.all_of<TagRigidActor>(actor) &&
                     !registry.any_of<TagArticulatedActor, TagSoftActor, TagShellActor, TagRomActor, TagRodActor>(actor);
    m.rigidRoot = m.rigidSpacing ? registry.try_get<CRootTransform>(actor) : nullptr;
    m.rigidInertia = m.rigidSpacing ? registry.try_get<CRigidBodyInertia>(actor) : nullptr;
    return m;
}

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
                                      registry.get<CIslandContactSnle>(island), IslandStepKey(registry, island));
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

// The robot links among the island's rigid actors.
uint64_t CountLinks(const Registry& registry, const CIslandDescendants& descendants) {
    return uint64_t(std::count_if(descendants.rigidActors.begin(), descendants.rigidActors.end(),
                                  [&registry](entt::entity e) { return registry.all_of<TagArticulatedLinkActor>(e); }));
}

// The island whose assemblies on this thread read bound lookups outside a step.
thread_local ScopedIslandAssemblyBindings::Binding t_boundAssembly;

// Whether the last detection left the body contacts of either kind.
bool RigidBodyInContact(const Registry& registry, entt::entity actor) {
    const auto* async = registry.try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(actor);
    const auto* sync = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor);
    return (async != nullptr && !async->value.empty()) || (sync != nullptr && !sync->value.empty());
}

// The spacing a rigid body's contacts round by: that of its coarsest translation coordinate.
float RigidContactSpacing(const Matrix<float, -1, 1>& spacing) {
    return std::max({spacing[0], spacing[1], spacing[2]});
}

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

// Lists a shared block's pieces. A piece without values comes only from a state no step writes
// (a restored image's, say); it adds nothing, so it is left out and `unusable` is set, which ends
// the stage Diverged.
void MergeShared(const InteractionSnle* block, const AssemblyParams& params, bool isInputTarget,
                 SnleProblem<float>& problem, bool& unusable) {
    if (block == nullptr || !block->useInSolver) {
        return;
    }
    if (params.assembleObjective) {
        problem.objective += block->objective;
    }
    if (params.assembleResidual) {
        for (const SnleResidualPiece& piece : block->residuals) {
            if (!isInputTarget && piece.values.Rows() == 0) {
                unusable = true;
                continue;
            }
            problem.interactionResiduals.push_back({piece.offset, std::cref(piece.values)});
        }
    }
    if (params.assembleDResidual) {
        for (const SnleDResidualPiece& piece : block->dresiduals) {
            if (snle::NumStoredValues(piece.matrix) == 0) {
                unusable = true;
                continue;
            }
            problem.interactionDResiduals.push_back({piece.rOffset, piece.cOffset, std::cref(piece.matrix),
                                                     piece.symmetricPair});
        }
    }
}

// Hands an assembly's unusable pieces on: to the running step, which ends its stage Diverged and
// says so, or, outside a step, as one Error line.
void ReportUnusableState(bool unusable, const IslandStepBindings* step) {
    if (!unusable) {
        return;
    }
    if (step != nullptr) {
        step->metUnusableState = true;
    } else {
        TARVO_LOG_ERROR("An island's assembly met a block without values or rows and left it out.");
    }
}

} // namespace

void BindIslandAssembly(Registry& registry, const CIslandDescendants& descendants, IslandAssemblyBindings& bound) {
    bound = IslandAssemblyBindings{};
    for (const entt::entity actor : descendants.actors) {
        bound.memberBlocks.push_back(LookUpMemberBlocks(registry, actor));
    }
    for (const entt::entity e : descendants.rigidActors) {
        IslandStepBindings::RigidAssembly::TryBind(registry, e, bound.rigidAssembly);
        bound.staticBlockCandidates.push_back(rigid::StaticBlockCandidateOf(registry, e));
    }
    bound.links = CountLinks(registry, descendants);
    bound.noContactWork = IslandHasNoContactWork(registry, descendants);
}

ScopedIslandAssemblyBindings::ScopedIslandAssemblyBindings(const Registry& registry, entt::entity island,
                                                           const IslandAssemblyBindings& bound)
    : _outer(t_boundAssembly) {
    t_boundAssembly = {&registry, island, &bound};
}

ScopedIslandAssemblyBindings::~ScopedIslandAssemblyBindings() {
    t_boundAssembly = _outer;
}

const IslandAssemblyBindings* BoundAssemblyOf(const Registry& registry, entt::entity island) {
    return t_boundAssembly.registry == &registry && t_boundAssembly.island == island ? t_boundAssembly.bound
                                                                                     : nullptr;
}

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

namespace {

// What one island's assembly reads throughout, and the semaphores its tasks are counted on. Its
// steps below start tasks that refer to it: it outlives them, as the last step waits for them.
struct IslandAssembly {
    Registry& registry;
    entt::entity island;
    const AssemblyParams& params;
    SnleProblem<float>& problem;
    const IslandAssemblyHooks& hooks;
    const CIslandDescendants& descendants;
    const IslandStepBindings* step;
    // Outside a step, the lookups bound for a run of assemblies, if any.
    const IslandAssemblyBindings* bound;
    int32_t target;
    bool isInputTarget;
    // Only targets 0 and 1 start the actors' own contact detection; the others must neither raise
    // nor wait for the contact semaphores, or nothing would lower them.
    bool contactWork;
    // An island that began its step with no contact work has none to detect, set up or assemble.
    bool contactFree;
    bool withSharedBlocks;
    // Read before any task may change which derivative the blocks hold.
    bool block3;
    LazySemaphore pipeline{};
    LazySemaphore soft{};
    LazySemaphore articulated{};
    LazySemaphore derived{};
};

// Raises the actors' contact semaphores and starts the derived state's update, when the solution
// changed since the last assembly.
void StartDerivedStateUpdate(IslandAssembly& a, const DerivedStatePipelines& derivedState) {
    if (!a.problem.HasSolutionChangedSinceLastAssembly()) {
        return;
    }
    Registry& registry = a.registry;
    const CIslandDescendants& descendants = a.descendants;
    if (a.contactWork && !a.contactFree) {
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
    const PlannedRobots* robots = a.step != nullptr ? &a.step->robots : nullptr;
    const auto update = [&registry, target = a.target, &descendants, &derivedState, contactFree = a.contactFree,
                         robots] {
        UpdateDerivedStateBeforeAssembly(registry, GradTarget(target), descendants, derivedState, !contactFree,
                                         robots);
    };
    // Without deformable bodies nothing runs beside the derived state before it is waited for:
    // this thread runs it (and joins its parallel loops) rather than sleep while a worker does.
    if (descendants.softActors.empty() && descendants.shellActors.empty() && descendants.rodActors.empty()) {
        update();
    } else {
        RunTask(a.derived, "UpdateDerivedStateBeforeAssembly", update);
    }
}

// The actor's contact semaphore to wait on before its contact terms, if any.
const TaskSemaphore* ContactSemaphoreOf(Registry& registry, bool contactWork, entt::entity e) {
    if (!contactWork || !registry.all_of<TagUseContact>(e)) {
        return nullptr;
    }
    const auto* comp = registry.try_get<CActorAsyncContactSemaphore>(e);
    return comp == nullptr ? nullptr : comp->asyncContactUpToDate.get();
}

// A task for each deformable actor of the list: its body's terms, then (once its contacts are
// detected) its contact terms; counted on `countedOn` when given.
void StartDeformableTasks(IslandAssembly& a, const std::vector<entt::entity>& list,
                          const IslandAssemblyHooks::EntityFn& body, const IslandAssemblyHooks::EntityFn& contact,
                          LazySemaphore* countedOn, std::string_view name) {
    if ((!body && !contact) || list.empty()) {
        return;
    }
    const TaskSemaphore* counted = countedOn == nullptr ? nullptr : &countedOn->Get();
    for (const entt::entity e : list) {
        if (counted != nullptr) {
            counted->Add(1);
        }
        RunTask(a.pipeline, name,
                [&registry = a.registry, &params = a.params, &body, &contact, counted, e, contactWork = a.contactWork] {
                    const TaskSemaphore* contactReady = ContactSemaphoreOf(registry, contactWork, e);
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
}

// The rigid bodies' blocks, and the count of the robots' link blocks.
void AssembleRigidBodies(Registry& registry, const CIslandDescendants& descendants, const IslandStepBindings* step,
                         const IslandAssemblyBindings* bound, const AssemblyParams& params, int32_t target) {
    RunRigidPart(registry, descendants,
                 step != nullptr    ? &step->rigidAssembly
                 : bound != nullptr ? &bound->rigidAssembly
                                    : nullptr,
                 rigid::EntityAssemble, params);
    // Targets 3 and 4 form no rigid blocks.
    if (target <= 2) {
        articulated::compound::CountLinkBlocksFormed(step != nullptr    ? step->assembledLinks
                                                     : bound != nullptr ? bound->links
                                                                        : CountLinks(registry, descendants));
    }
}

// The island's contact pairs, the compound constraints, the skinned contacts and the rigid
// bodies; returns with the rigid bodies and the constraints assembled.
void AssembleContactsAndRigidBodies(IslandAssembly& a) {
    Registry& registry = a.registry;
    const IslandAssemblyHooks& hooks = a.hooks;
    const auto assembleBodies = [&registry, &descendants = a.descendants, step = a.step, bound = a.bound,
                                 &params = a.params, target = a.target] {
        AssembleRigidBodies(registry, descendants, step, bound, params, target);
    };
    bool rigidAssembled = false;
    if (a.contactFree) {
        // What the synchronous contact assembly concludes for an island without contact pairs.
        if (auto* snle = registry.try_get<CIslandContactSnle>(a.island)) {
            snle->useInSolver = false;
        }
    } else if (a.withSharedBlocks && hooks.islandSyncContact &&
               registry.all_of<CIslandDofInfo, CIslandDescendants, CIslandContactSnle>(a.island)) {
        const auto contactPairs = [&registry, &params = a.params, &hooks, block3 = a.block3, island = a.island] {
            hooks.islandSyncContact(params, block3, registry, island);
        };
        if (HasOnlyRigidActors(a.descendants)) {
            // Beside the contact pairs an island of rigid bodies assembles only the bodies: they go
            // to a worker, and this thread takes the pairs and joins their buckets rather than
            // sleep until the task that holds them ends.
            RunTask(a.pipeline, "rigid::EntityAssemble", assembleBodies);
            rigidAssembled = true;
            contactPairs();
        } else {
            RunTask(a.pipeline, "AssembleIslandSyncContact", contactPairs);
        }
    }
    LazySemaphore constraints;
    if (a.withSharedBlocks && hooks.compoundConstraints) {
        for (const entt::entity e : a.descendants.compoundActors) {
            if (registry.all_of<TagCompoundActor, CGroupMembers, CCompoundConstraintSnle>(e)) {
                RunTask(constraints, "compound::AssembleConstraints",
                        [&registry, &params = a.params, &hooks, e] { hooks.compoundConstraints(params, registry, e); });
            }
        }
    }
    if (hooks.asyncSkinnedContact) {
        for (const auto* list :
             {&a.descendants.compoundActors, &a.descendants.softSkinnedActors, &a.descendants.rodActors}) {
            for (const entt::entity e : *list) {
                if (registry.all_of<TagSkinnedContact>(e)) {
                    RunTask(a.pipeline, "AssembleAsyncSkinnedContact",
                            [&registry, &params = a.params, &hooks, block3 = a.block3, e] {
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
}

// The robots' blocks: tasks counted on `a.articulated` when another worker may run them, here
// otherwise.
void StartRobotAssembly(IslandAssembly& a) {
    if (!a.hooks.articulatedBody) {
        return;
    }
    Registry& registry = a.registry;
    const IslandAssemblyHooks& hooks = a.hooks;
    // Without another worker the robots assemble here, and nothing needs counting. The last
    // robot assembles here too: this thread would only wait for it (an island of one robot then
    // hands nothing to a worker).
    const bool tasks = ecs::detail::SchedulerWithOtherWorkers() != nullptr;
    const std::vector<entt::entity>& compounds = a.descendants.compoundActors;
    size_t last = compounds.size();
    while (last > 0 && !registry.all_of<TagArticulatedActor, CActorSnle>(compounds[last - 1])) {
        --last;
    }
    // The step's records are the island's own, each written by its robot's assembly alone.
    auto* planned = a.step != nullptr ? &const_cast<IslandStepBindings*>(a.step)->robots : nullptr;
    for (size_t i = 0; i < compounds.size(); ++i) {
        const entt::entity e = compounds[i];
        if (!registry.all_of<TagArticulatedActor, CActorSnle>(e)) {
            continue;
        }
        articulated::compound::JointSpaceRobot* jointSpace = planned != nullptr ? planned->JointSpaceOf(i) : nullptr;
        const auto assemble = [&registry, &params = a.params, &hooks, jointSpace, e] {
            if (jointSpace != nullptr) {
                articulated::compound::AssembleInJointSpace(params, registry, *jointSpace);
            } else {
                hooks.articulatedBody(params, registry, e);
            }
        };
        if (!tasks || i + 1 == last) {
            assemble();
        } else {
            a.articulated.Add(1);
            RunTask(a.pipeline, "articulated::EntityAssemble", [assemble, articulated = a.articulated.Get()] {
                assemble();
                articulated.Done(1);
            });
        }
    }
}

// The skinned bodies' blocks, each task waiting for the soft bodies and robots it couples.
void StartSkinnedBodyAssembly(IslandAssembly& a) {
    if (!a.hooks.skinnedBody) {
        return;
    }
    skinned::PrepareHessianTurns(a.registry, ListOf(a.descendants.softSkinnedActors), a.params);
    for (const entt::entity e : a.descendants.softSkinnedActors) {
        RunTask(a.pipeline, "skinned::EntityAssembleBody",
                [&registry = a.registry, &params = a.params, &hooks = a.hooks, soft = a.soft.Get(),
                 articulated = a.articulated.Get(), e] { hooks.skinnedBody(params, soft, articulated, registry, e); });
    }
}

// Empties the problem's lists of the parts this assembly gathers.
void ClearAssembledBlocks(const AssemblyParams& params, SnleProblem<float>& problem) {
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
}

// Whether a robot the step solves in its joint coordinates is dominated by a heavy link, as the
// step settled it (articulated::compound::SettleLinkMassSpan): its residual test then judges its
// directions by their size as well as by their energy (SnleProblem::WeightsEntry::oneHeavyPart).
bool DominatedByAHeavyLink(const IslandStepBindings* step, entt::entity robot) {
    if (step == nullptr || !step->inStep) {
        return false;
    }
    for (const articulated::compound::JointSpaceRobot& bound : step->robots.jointSpace) {
        if (bound.robot == robot) {
            return bound.heavyLinkDominates;
        }
    }
    return false;
}

// An actor's residual, convergence weights (with their pose spacing) and derivative into the
// problem's lists. The weights `weights` point to are refreshed before.
void ListActorBlocks(IslandAssembly& a, const MemberBlocks& m, const CActorConvergenceWeights* weights,
                     int32_t offset) {
    const AssemblyParams& params = a.params;
    SnleProblem<float>& problem = a.problem;
    if (params.assembleResidual) {
        const Matrix<float, -1, 1>& res = ActiveResidual(*m.snle);
        problem.actorResiduals.push_back({offset, std::cref(res)});
        const Matrix<float, -1, 1>* spacing = nullptr;
        if (m.weights != nullptr) {
            if (m.rigidSpacing && m.info != nullptr && m.info->dofsSize == 6) {
                UpdateRigidPoseSpacing(m.rigidRoot, RigidPointReach(m.rigidInertia), *m.weights);
            } else if (m.robotWeightSources >= 0 && a.step != nullptr) {
                UpdateArticulatedPoseSpacing(a.step->robotWeightSources[size_t(m.robotWeightSources)], *m.weights);
            } else {
                UpdateActorPoseSpacing(a.registry, m.actor, *m.weights);
            }
            spacing = m.weights->spacing.Rows() == res.Rows() ? &m.weights->spacing : nullptr;
        }
        const bool nodes = spacing != nullptr && m.weights->nodeStride > 0;
        // A rigid body in contact gets its translations' spacing, what its contacts round by.
        const bool rigidInContact = spacing != nullptr && m.weights->nodeStride == 0 && res.Rows() == 6 &&
                                    RigidBodyInContact(a.registry, m.actor);
        const bool robot = a.registry.all_of<TagArticulatedActor>(m.actor);
        problem.actorConvergenceWeights.push_back(
            {offset, std::cref(weights->values), spacing, nodes ? m.weights->nodeStride : 0,
             nodes ? m.weights->positionSpacing : (rigidInContact ? RigidContactSpacing(*spacing) : 0.0f), robot,
             robot && m.weights != nullptr ? &m.weights->roundingEnergy : nullptr,
             robot && DominatedByAHeavyLink(a.step, m.actor)});
    }
    if (params.assembleDResidual) {
        const DResidualMatrix& dRes = ActiveDResidual(*m.snle);
        problem.actorDResiduals.push_back({offset, std::cref(dRes)});
        problem.actorPreconditioners.push_back({offset, std::ref(ActivePreconditioner(*m.snle)), ActiveHint(*m.snle)});
    }
}

// A member's blocks into the problem, its convergence weights refreshed before they are listed
// (no actor's listing reads another's weights); sets `unusable` on blocks no step writes.
void ListMemberBlocks(IslandAssembly& a, const MemberBlocks& m, bool& unusable) {
    const AssemblyParams& params = a.params;
    if (m.snle != nullptr && m.weights != nullptr) {
        if (m.rigidSpacing) {
            UpdateRigidConvergenceWeights(a.registry, *m.snle, m.info, m.rigidInertia, m.rigidRoot, *m.weights);
        } else if (m.robotWeightSources >= 0 && a.step != nullptr) {
            UpdateArticulatedConvergenceWeights(a.registry, a.step->robotWeightSources[size_t(m.robotWeightSources)],
                                                *m.snle, *m.weights);
        } else {
            UpdateActorConvergenceWeights(a.registry, m.actor, *m.snle, *m.weights);
        }
    }
    int32_t offset = 0;
    if (m.snle != nullptr && m.snle->useInSolver && OffsetFor(m, a.target, offset)) {
        if (params.assembleObjective) {
            a.problem.objective += m.snle->objective;
        }
        // An actor residual without values, weights not made for it, or a derivative without
        // rows come only from a state no step writes (a restored image's, say): the actor's
        // blocks are left out and `unusable` ends the stage Diverged.
        const Matrix<float, -1, 1>& res = ActiveResidual(*m.snle);
        const CActorConvergenceWeights* weights =
            m.weights != nullptr || !params.assembleResidual ? m.weights
                                                             : &a.registry.get<CActorConvergenceWeights>(m.actor);
        if ((params.assembleResidual && ((!a.isInputTarget && res.Rows() == 0) || !weights->isValid)) ||
            (params.assembleDResidual && GetNumRows(ActiveDResidual(*m.snle)) <= 0)) {
            unusable = true;
            return;
        }
        ListActorBlocks(a, m, weights, offset);
    }
    MergeShared(m.compoundConstraints, params, a.isInputTarget, a.problem, unusable);
    MergeShared(m.skinnedContact, params, a.isInputTarget, a.problem, unusable);
    MergeShared(m.skinnedInteraction, params, a.isInputTarget, a.problem, unusable);
}

// Once every task has ended: the static blocks regularised, then every member's blocks and the
// island's contact blocks listed, and the Dirichlet rows applied.
void ListIslandBlocks(IslandAssembly& a) {
    const AssemblyParams& params = a.params;
    if (params.assembleDResidual && a.target == 0) {
        if (a.step != nullptr) {
            rigid::RegulariseStaticBlocks(a.registry,
                                          Span<const rigid::StaticBlockCandidate>(a.step->staticBlockCandidates));
        } else if (a.bound != nullptr) {
            rigid::RegulariseStaticBlocks(a.registry,
                                          Span<const rigid::StaticBlockCandidate>(a.bound->staticBlockCandidates));
        } else {
            rigid::RegulariseStaticBlocks(a.registry, Span<const entt::entity>(a.descendants.rigidActors.data(),
                                                                                a.descendants.rigidActors.size()));
        }
    }
    ClearAssembledBlocks(params, a.problem);
    bool unusable = false;
    if (a.step != nullptr) {
        for (const MemberBlocks& m : a.step->memberBlocks) {
            ListMemberBlocks(a, m, unusable);
        }
        MergeShared(a.step->islandContact, params, a.isInputTarget, a.problem, unusable);
        ApplyDirichletRows(Span<const MemberBlocks>(a.step->memberBlocks), params, a.problem);
        ReportUnusableState(unusable, a.step);
        return;
    }
    if (a.bound != nullptr) {
        for (const MemberBlocks& m : a.bound->memberBlocks) {
            ListMemberBlocks(a, m, unusable);
        }
        MergeShared(a.registry.try_get<CIslandContactSnle>(a.island), params, a.isInputTarget, a.problem, unusable);
        ApplyDirichletRows(Span<const MemberBlocks>(a.bound->memberBlocks), params, a.problem);
        ReportUnusableState(unusable, a.step);
        return;
    }
    for (const entt::entity actor : a.descendants.actors) {
        ListMemberBlocks(a, LookUpMemberBlocks(a.registry, actor), unusable);
    }
    MergeShared(a.registry.try_get<CIslandContactSnle>(a.island), params, a.isInputTarget, a.problem, unusable);
    solver::ApplyDirichletRows(a.registry, a.descendants, params, a.problem);
    ReportUnusableState(unusable, a.step);
}

} // namespace

void AssembleIslandPipeline(Registry& registry, entt::entity island, const AssemblyParams& params,
                            SnleProblem<float>& problem, const IslandAssemblyHooks& hooks,
                            const DerivedStatePipelines& derivedState) {
    const CIslandDescendants& descendants = registry.get<CIslandDescendants>(island);
    const int32_t target = int32_t(params.gradTarget);
    const bool contactWork = target == 0 || target == 1;
    const IslandStepBindings* step = InStepBindings(registry, island);
    const IslandAssemblyBindings* bound = step == nullptr ? BoundAssemblyOf(registry, island) : nullptr;
    IslandAssembly a{.registry = registry,
                     .island = island,
                     .params = params,
                     .problem = problem,
                     .hooks = hooks,
                     .descendants = descendants,
                     .step = step,
                     .bound = bound,
                     .target = target,
                     .isInputTarget = target == 3 || target == 4,
                     .contactWork = contactWork,
                     .contactFree = contactWork && ((step != nullptr && step->noContactWork) ||
                                                    (bound != nullptr && bound->noContactWork)),
                     .withSharedBlocks = target % 3 < 2,
                     .block3 = ComputeBlock3Flag(registry, descendants, params, step)};
    StartDerivedStateUpdate(a, derivedState);
    StartDeformableTasks(a, descendants.softActors, hooks.softBody, hooks.softAsyncContact, &a.soft,
                         "soft::AssembleBody");
    StartDeformableTasks(a, descendants.shellActors, hooks.shellBody, hooks.shellAsyncContact, nullptr,
                         "shell::AssembleBody");
    StartDeformableTasks(a, descendants.rodActors, hooks.rodBody, hooks.rodAsyncContact, nullptr,
                         "rod::AssembleBody");
    a.derived.Wait();
    AssembleContactsAndRigidBodies(a);
    StartRobotAssembly(a);
    StartSkinnedBodyAssembly(a);
    a.pipeline.Wait();
    ListIslandBlocks(a);
}

} // namespace tarvo::solver
