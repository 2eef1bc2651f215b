#include "tarvo_solve.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/tasks/task_scheduler.h"

#include "tarvo_common_components.h"
#include "tarvo_ecs_invoke.h"
#include "tarvo_rigid.h"
#include "tarvo_scene_components.h"
#include "tarvo_simulation.h"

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

TimeIntegratorParams CreateIslandTimeIntegrationParams(const entt::basic_registry<entt::entity>& registry,
                                                       const CIslandDescendants& descendants,
                                                       IntegrationMethod method) {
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
    return integration::MakeTimeIntegratorParams(effective);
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

// ---- gather and scatter

namespace {

using Registry = entt::basic_registry<entt::entity>;
using RigidFilter = entt::get_t<TagRigidActor>;
using NotALink = entt::exclude_t<TagArticulatedLinkActor>;

// The member's slice [begin, begin + size) of a vector of `rows` floats, when it has one: links
// and members without a layout have none; a slice outside the vector is reported, not used.
bool FindSlice(const Registry& registry, entt::entity member, int32_t base, int32_t rows, int32_t& begin,
               int32_t& size) {
    if (registry.all_of<TagArticulatedLinkActor>(member)) {
        return false;
    }
    const auto* offset = registry.try_get<CDofOffset>(member);
    const auto* info = registry.try_get<CActorDofInfo>(member);
    if (offset == nullptr || info == nullptr) {
        return false;
    }
    begin = offset->poseOffset - base;
    size = info->poseSize;
    const bool inside = begin >= 0 && size >= 0 && int64_t(begin) + size <= rows;
    TARVO_ASSERT_MSG(inside, "The actor's solution entries [%i, %i) lie outside the island vector of %i entries.",
                     int(begin), int(int64_t(begin) + size), int(rows));
    return inside;
}

} // namespace

void GetSolutions(DenseVectorViewOf<float> destination, Registry& registry, Span<const entt::entity> members,
                  int32_t base) {
    for (const entt::entity member : members) {
        int32_t begin = 0;
        int32_t size = 0;
        if (!FindSlice(registry, member, base, destination.Rows(), begin, size)) {
            continue;
        }
        const DenseVectorViewOf<float> slice(destination.Data() + begin, size);
        // Each kind's test is separate, in the order soft, shell, rigid, reduced-order, rod,
        // articulated; only the rigid kind has a module yet, the others match no entity.
        ecs::TryInvokeOnEntity(registry, member,
                               [&](RigidFilter, NotALink, const CRigidState<TimeStep::Current>& state) {
                                   rigid::EntityGetSolution(slice, state);
                               });
    }
}

void SetSolutions(Registry& registry, Span<const entt::entity> members, ConstDenseVectorViewOf<float> solution) {
    for (const entt::entity member : members) {
        int32_t begin = 0;
        int32_t size = 0;
        if (!FindSlice(registry, member, 0, solution.Rows(), begin, size)) {
            continue;
        }
        const ConstDenseVectorViewOf<float> slice(solution.Data() + begin, size);
        ecs::TryInvokeOnEntity(registry, member, [&](RigidFilter, NotALink, CRigidState<TimeStep::Current>& state) {
            rigid::EntitySetSolution(slice, state);
        });
    }
    // A second pass takes each articulated link's state from its owner's recomputed full pose
    // once articulated actors exist.
}

// ---- post-solution and post-increment pipelines

void PostNewSolutionLocalPipeline(Registry& registry, entt::entity island, DenseVectorViewOf<float> solution) {
    const auto& descendants = registry.get<CIslandDescendants>(island);
    const ConstDenseVectorViewOf<float> x(solution.Data(), solution.Rows());
    for (const entt::entity actor : descendants.rigidActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](RigidFilter, NotALink, const CDofOffset& offset, const CRigidBodyInertia& inertia,
                                   CRigidState<TimeStep::Current>& state, CRootTransform& rootTransform) {
                                   rigid::EntityPostNewSolution(x, offset, inertia, state, rootTransform);
                               });
    }
    // Then, in this order, as their modules arrive: soft (not reduced-order), shell, rod,
    // articulated compounds, non-static articulated links (after their owners' full poses), and
    // the reduced-order actors.
    GetSolutions(solution, registry, Span<const entt::entity>(descendants.actors), 0);
}

void PostNewIncrementLocalPipeline(Registry& registry, entt::entity island, ConstDenseVectorViewOf<float> increment,
                                   DenseVectorViewOf<float> solution) {
    const float* dx = increment.Data();
    // NaN != 0: a NaN increment takes the increment path.
    if (std::none_of(dx, dx + std::max(increment.Rows(), 0), [](float v) { return v != 0.0f; })) {
        PostNewSolutionLocalPipeline(registry, island, solution);
        return;
    }
    const auto& descendants = registry.get<CIslandDescendants>(island);
    const ConstDenseVectorViewOf<float> x(solution.Data(), solution.Rows());
    for (const entt::entity actor : descendants.rigidActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](RigidFilter, NotALink, const CDofOffset& offset, const CRigidBodyInertia& inertia,
                                   const CDirichletBC<float>& dirichlet, CRigidState<TimeStep::Current>& state,
                                   CRootTransform& rootTransform) {
                                   rigid::EntityPostNewIncrement(x, increment, offset, inertia, dirichlet, state,
                                                                 rootTransform);
                               });
    }
    // Then, in this order, as their modules arrive: soft (not reduced-order), shell, rod,
    // articulated compounds, reduced-order actors, and the non-static articulated links, which
    // follow their owners' full poses.
    GetSolutions(solution, registry, Span<const entt::entity>(descendants.actors), 0);
}

// ---- derived state and Jacobians before assembly

const DerivedStatePipelines& DefaultDerivedStatePipelines() {
    static const DerivedStatePipelines pipelines = [] {
        const auto none = [](Registry&, Span<const entt::entity>) {};
        const auto noEntity = [](Registry&, entt::entity) {};
        DerivedStatePipelines p;
        p.compoundDerivedState = none;
        p.skinnedDerivedState = none;
        p.blendedDerivedState = none;
        p.compoundStateJacobiansStageStart = none;
        p.compoundStateJacobiansCurrent = none;
        p.compoundInputJacobiansCurrent = none;
        p.compoundInputJacobiansPrevious = none;
        p.linkJacobian = noEntity;
        p.skinnedJacobians = none;
        p.blendedJacobians = none;
        p.rodSkinningJacobian = noEntity;
        p.collisionDetection = [](Registry&, const CIslandDescendants&) {};
        p.contactJacobians = [](Registry&, GradTarget, const CIslandDescendants&, const TaskSemaphore& semaphore) {
            semaphore.Wait();
        };
        return p;
    }();
    return pipelines;
}

namespace {

Span<const entt::entity> ListOf(const std::vector<entt::entity>& entities) {
    return Span<const entt::entity>(entities);
}

void RunJacobianTask(Registry& registry, GradTarget target, const CIslandDescendants& descendants,
                     const DerivedStatePipelines& pipelines) {
    const Span<const entt::entity> compounds = ListOf(descendants.compoundActors);
    switch (int32_t(target)) {
    case 1:
        pipelines.compoundStateJacobiansStageStart(registry, compounds);
        break;
    case 3:
        pipelines.compoundInputJacobiansCurrent(registry, compounds);
        break;
    case 4:
        pipelines.compoundInputJacobiansPrevious(registry, compounds);
        break;
    default:
        // 0, 2 and any other value.
        pipelines.compoundStateJacobiansCurrent(registry, compounds);
        break;
    }
    for (const entt::entity actor : descendants.rigidActors) {
        if (registry.all_of<TagArticulatedLinkActor>(actor)) {
            pipelines.linkJacobian(registry, actor);
        }
    }
    if (target != GradTarget::CurrentState) {
        return;
    }
    pipelines.skinnedJacobians(registry, ListOf(descendants.softSkinnedActors));
    pipelines.blendedJacobians(registry, ListOf(descendants.blendedActors));
    for (const entt::entity actor : descendants.rodActors) {
        pipelines.rodSkinningJacobian(registry, actor);
    }
}

} // namespace

void UpdateJacobiansSubpipeline(const TaskSemaphore& semaphore, Registry& registry, GradTarget target,
                                const CIslandDescendants& descendants) {
    UpdateJacobiansSubpipeline(semaphore, registry, target, descendants, DefaultDerivedStatePipelines());
}

void UpdateJacobiansSubpipeline(const TaskSemaphore& semaphore, Registry& registry, GradTarget target,
                                const CIslandDescendants& descendants, const DerivedStatePipelines& pipelines) {
    // Rigid bodies and links only: nothing kinematic to refresh.
    if (descendants.rigidActors.size() == descendants.actors.size()) {
        return;
    }
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    if (scheduler == nullptr || scheduler->GetNumOtherThreads() == 0) {
        RunJacobianTask(registry, target, descendants, pipelines);
        return;
    }
    scheduler->AddTask(semaphore, "UpdateJacobiansSubpipeline",
                       [registryPtr = &registry, target, descendantsPtr = &descendants, pipelinesPtr = &pipelines] {
                           RunJacobianTask(*registryPtr, target, *descendantsPtr, *pipelinesPtr);
                       });
}

void UpdateDerivedStateBeforeAssembly(Registry& registry, GradTarget target, const CIslandDescendants& descendants) {
    UpdateDerivedStateBeforeAssembly(registry, target, descendants, DefaultDerivedStatePipelines());
}

void UpdateDerivedStateBeforeAssembly(Registry& registry, GradTarget target, const CIslandDescendants& descendants,
                                      const DerivedStatePipelines& pipelines) {
    const TaskSemaphore semaphore(0);
    if (target != GradTarget::DerivedState) {
        if (target == GradTarget::CurrentState) {
            pipelines.compoundDerivedState(registry, ListOf(descendants.compoundActors));
            pipelines.skinnedDerivedState(registry, ListOf(descendants.softSkinnedActors));
            pipelines.blendedDerivedState(registry, ListOf(descendants.blendedActors));
        }
        UpdateJacobiansSubpipeline(semaphore, registry, target, descendants, pipelines);
        if (target == GradTarget::CurrentState || target == GradTarget::PreviousState) {
            // Runs beside the Jacobian task; the contact Jacobians join it through the semaphore.
            pipelines.collisionDetection(registry, descendants);
            pipelines.contactJacobians(registry, target, descendants, semaphore);
        }
    }
    // Whatever the target, nothing started here outlives the call.
    semaphore.Wait();
}

} // namespace tarvo::solver
