#include <cmath>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "articulated/tarvo_articulated_pose_control.h"
#include "differentiable/tarvo_diff_components.h"
#include "differentiable/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "step/tarvo_island.h"
#include "step/tarvo_simulation.h"

namespace tarvo {

void SceneImpl::MakeDifferentiable(Error& error) {
    if (_registry.ctx().contains<TagDifferentiableScene>()) {
        return;
    }
    if (GetSolverParams().integrationMethod != IntegrationMethod::BackwardEuler) {
        TARVO_SET_ERROR(error, "Differentiable scenes require SolverParams.integrationMethod to be backward Euler.");
        return;
    }
    // Every actor is checked before anything changes: a refusal leaves the scene as it was.
    ForEachActor([&](Actor* actor) {
        Error lookup;
        const entt::entity e = GetEntity(_registry, actor->GetHandle(), lookup);
        if (!lookup.IsOK() || actor->IsStatic() || actor->GetType() == ActorType::Rigid) {
            return;
        }
        if (actor->GetType() == ActorType::Articulated) {
            articulated::compound::ValidateDifferentiabilitySupport(_registry, e, error);
        } else {
            TARVO_SET_ERROR(error, "Actor type is not differentiable.");
        }
    });
    if (!error.IsOK()) {
        return;
    }
    ApplyImprovedConvergenceSettings(true);
    ForEachActor([&](Actor* actor) {
        if (actor->IsStatic()) {
            return;
        }
        Error local;
        const entt::entity e = GetEntity(_registry, actor->GetHandle(), local);
        TARVO_ASSERT_MSG(local.IsOK(), "%s", local.GetMessage());
        if (actor->GetType() == ActorType::Rigid) {
            InitDifferentiableRigidActor(_registry, e, _registry.all_of<TagArticulatedLinkActor>(e));
        } else {
            articulated::compound::InitDifferentiableActor(_registry, e, local);
            TARVO_ASSERT_MSG(local.IsOK(), "%s", local.GetMessage());
        }
        if (const auto* member = _registry.try_get<CIslandMemberInfo>(e); member != nullptr && _registry.valid(member->island)) {
            island::InitDifferentiableIsland(_registry, member->island);
        }
    });
    _registry.ctx().insert_or_assign(TagDifferentiableScene{});
    _registry.ctx().insert_or_assign(diffsim::BackPropagationSolverParams{});
    _registry.ctx().insert_or_assign(diffsim::BackPropagationSceneStats{});
    _registry.ctx().insert_or_assign(CStatePair{});
}

void SceneImpl::ResetBackPropagation() {
    auto view = _registry.view<CDiffStateGrad, CDiffDerivedStepGrad>();
    for (const entt::entity e : view) {
        ResetBackPropagationContainers(view.get<CDiffStateGrad>(e), view.get<CDiffDerivedStepGrad>(e),
                                       _registry.try_get<CDiffTargetPoseGrad>(e));
    }
    _registry.ctx().erase<TagBackPropagationPrepared>();
}

namespace {

void MakeSceneDifferentiableInternal(Scene* scene, Error& error) {
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
        return;
    }
    if (!error.IsOK()) {
        return;
    }
    VerifiedCast<SceneImpl*>(scene)->MakeDifferentiable(error);
}

} // namespace

namespace diffsim {

namespace {

// The entry checks of the differentiable scene functions; null when any fails.
template <typename S> auto* CheckedScene(S* scene, Error& error) {
    using Impl = std::conditional_t<std::is_const_v<S>, const SceneImpl, SceneImpl>;
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
        return static_cast<Impl*>(nullptr);
    }
    if (!error.IsOK()) {
        return static_cast<Impl*>(nullptr);
    }
    auto* impl = dynamic_cast<Impl*>(scene);
    if (impl == nullptr) {
        TARVO_SET_ERROR(error, "Invalid scene");
        return impl;
    }
    if (!impl->GetRegistry().ctx().template contains<TagDifferentiableScene>()) {
        TARVO_SET_ERROR(error, "Not a differentiable scene");
        return static_cast<Impl*>(nullptr);
    }
    return impl;
}

bool NonNegativeFinite(float v) {
    return std::isfinite(v) && v >= 0.0f;
}

} // namespace

void MakeSceneDifferentiable(Scene* scene, Error& error) {
    MakeSceneDifferentiableInternal(scene, error);
}

void SetBackPropagationSolverParams(Scene* scene, const BackPropagationSolverParams& params, Error& error) {
    SceneImpl* impl = CheckedScene(scene, error);
    if (impl == nullptr) {
        return;
    }
    // A zero or non-finite step makes every finite-difference product NaN while the solve still
    // reports success: such settings are refused, not stored.
    const bool valid = NonNegativeFinite(params.absTol) && NonNegativeFinite(params.relTol) &&
                       NonNegativeFinite(params.linearAbsTol) && std::isfinite(params.finiteDifferenceEps) &&
                       params.finiteDifferenceEps > 0.0f && params.maxIter >= 0;
    if (!valid) {
        TARVO_SET_ERROR(error, "Invalid back-propagation solver params.");
        return;
    }
    impl->GetRegistry().ctx().insert_or_assign(params);
}

BackPropagationSolverParams GetBackPropagationSolverParams(const Scene* scene, Error& error) {
    const SceneImpl* impl = CheckedScene(scene, error);
    if (impl == nullptr) {
        return {};
    }
    return impl->GetRegistry().ctx().get<BackPropagationSolverParams>();
}

BackPropagationSceneStats GetBackPropagationSceneStats(const Scene* scene, Error& error) {
    const SceneImpl* impl = CheckedScene(scene, error);
    if (impl == nullptr) {
        return {};
    }
    return impl->GetRegistry().ctx().get<BackPropagationSceneStats>();
}

void ResetBackPropagation(Scene* scene, Error& error) {
    if (SceneImpl* impl = CheckedScene(scene, error)) {
        impl->ResetBackPropagation();
    }
}

} // namespace diffsim

} // namespace tarvo
