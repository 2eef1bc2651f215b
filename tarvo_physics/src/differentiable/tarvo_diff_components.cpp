/*
 * Registers the component types that back-propagation uses, then attaches zeroed gradient and
 * derived-state containers to actors and tags to constraints. Container lengths come from two
 * numbers, the actor's degree-of-freedom count and its derived-state size, while offsets and input
 * sizes start at 0 as placeholders. A rigid actor enters through InitDifferentiableRigidActor,
 * which combines the general set with the contact set. ResetBackPropagationContainers later clears
 * the accumulators in place, keeping their lengths. The reflection blocks at the end declare which
 * gradient fields take part in state capture and have an adjoint.
 */
#include "system/tarvo_diff_components.h"

#include "system/tarvo_constraint.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture_attributes.h"
#include "system/tarvo_simulation.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

Vector<float> Zeros(int32_t n) {
    Vector<float> v;
    v.Resize(n);
    v.SetZero();
    return v;
}

// Clears in place, so the length given at set-up survives; an empty vector is left untouched.
void ZeroAll(Vector<float>& v) {
    if (v.Rows() > 0) {
        v.SetZero();
    }
}

} // namespace

namespace differentiable {

// Registers types only; no entity receives a component here. The two GradTarget variants of
// CDiffContactGrad are separate component types, so each needs its own registration.
void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<TagDifferentiableScene>(registry);
    ecs::RegisterComponent<TagBackPropagationPrepared>(registry);
    ecs::RegisterComponent<CStatePair>(registry);
    ecs::RegisterComponent<TagConstraintWithDifferentiableInput>(registry);
    ecs::RegisterComponent<diffsim::BackPropagationSolverParams>(registry);
    ecs::RegisterComponent<diffsim::BackPropagationSceneStats>(registry);
    ecs::RegisterComponent<CIslandDerivedStateInfo>(registry);
    ecs::RegisterComponent<CActorDerivedStateInfo>(registry);
    ecs::RegisterComponent<CDerivedStateOffset>(registry);
    ecs::RegisterComponent<CIslandDiffInputInfo>(registry);
    ecs::RegisterComponent<CActorDiffInputInfo>(registry);
    ecs::RegisterComponent<CDiffInputOffset>(registry);
    ecs::RegisterComponent<CDiffContainerState>(registry);
    ecs::RegisterComponent<CDiffContainerDerivedState>(registry);
    ecs::RegisterComponent<CForwardPropContainerDerivedStateJac>(registry);
    ecs::RegisterComponent<CSceneStateOffset>(registry);
    ecs::RegisterComponent<CDiffForceGrad>(registry);
    ecs::RegisterComponent<CDiffTargetPoseGrad>(registry);
    ecs::RegisterComponent<CDiffStateGrad>(registry);
    ecs::RegisterComponent<CDiffDerivedStepGrad>(registry);
    ecs::RegisterComponent<CDiffContactGrad<GradTarget::CurrentState>>(registry);
    ecs::RegisterComponent<CDiffContactGrad<GradTarget::PreviousState>>(registry);
    ecs::RegisterComponent<CIslandBackPropSolverStats>(registry);
}

} // namespace differentiable

// Vectors over the state take dofsSize entries and those over the derived state take
// derivedStateSize. With 6 degrees of freedom and a derived size of 6, all five vectors hold 6
// zeros.
void EmplaceDifferentiabilityComponents(int derivedStateSize, entt::basic_registry<entt::entity>& registry,
                                        entt::entity actor, const CActorDofInfo& dofInfo) {
    const int32_t n = dofInfo.dofsSize;
    const int32_t d = derivedStateSize;
    registry.emplace_or_replace<CActorDerivedStateInfo>(actor).value = d;
    registry.emplace_or_replace<CDerivedStateOffset>(actor).value = 0;
    registry.emplace_or_replace<CActorDiffInputInfo>(actor).value = 0;
    registry.emplace_or_replace<CDiffInputOffset>(actor).value = 0;
    // From here on plain emplace is used, which requires that the actor does not own the component
    // yet. The function can therefore run only once per actor, although the four components above
    // would tolerate a repeat.
    registry.emplace<CDiffContainerState>(actor).value = Zeros(n);
    registry.emplace<CDiffContainerDerivedState>(actor).value = Zeros(d);
    registry.emplace<CDiffForceGrad>(actor).value = Zeros(n);
    // Stays default-constructed: unlike its neighbours it gets no size here.
    registry.emplace<CForwardPropContainerDerivedStateJac>(actor);
    registry.emplace<CDiffStateGrad>(actor).value = Zeros(n);
    registry.emplace<CDiffDerivedStepGrad>(actor).value = Zeros(d);
    registry.emplace<CSceneStateOffset>(actor).value = 0;
}

// Both targets get the same length, since each holds a gradient over the same degrees of freedom.
// As above, the actor must not own either component yet.
void EmplaceDifferentiableContactComponents(entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                            const CActorDofInfo& dofInfo) {
    registry.emplace<CDiffContactGrad<GradTarget::CurrentState>>(actor).value = Zeros(dofInfo.dofsSize);
    registry.emplace<CDiffContactGrad<GradTarget::PreviousState>>(actor).value = Zeros(dofInfo.dofsSize);
}

// The constraint must already hold CConstraintInfo, and the asserts check its type, target count
// and links before anything is attached.
void EmplaceConstraintDifferentiabilityComponents(entt::basic_registry<entt::entity>& registry,
                                                  entt::entity constraint) {
    const CConstraintInfo& info = registry.get<CConstraintInfo>(constraint);
    TARVO_ASSERT_MSG(GetNumConstrainedTargets(info.type) > 0,
                     "A constraint with no target does not require differentiability components");
    TARVO_ASSERT_MSG(info.GetNumTargets() == GetNumConstrainedTargets(info.type),
                     "This constraint does not support differentiability of targets");
    TARVO_ASSERT_MSG(!info.hasMixedLinks, "Differentiability not supported for constraints between links of an "
                                          "articulated body and external actors.");
    // Replacing makes a repeated call valid; it also drops whatever the sparsity cache held,
    // leaving a fresh one.
    registry.emplace_or_replace<TagConstraintWithDifferentiableInput>(constraint);
    registry.emplace_or_replace<CConstraintGlobalInputSparsityCache>(constraint);
}

// Pass null for pose when the actor has no pose target. Only the propagated part is cleared,
// because it is carried from step to step and a leftover would leak into the next run;
// UpdatePoseTargetGradients overwrites newPose and oldPose for each actor it processes.
void ResetBackPropagationContainers(CDiffStateGrad& state, CDiffDerivedStepGrad& derived, CDiffTargetPoseGrad* pose) {
    ZeroAll(state.value);
    ZeroAll(derived.value);
    if (pose != nullptr) {
        ZeroAll(pose->propagated);
    }
}

// A link of an articulated body skips the general set but still receives contact gradients sized
// by its own CActorDofInfo, which must exist beforehand.
void InitDifferentiableRigidActor(entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                  bool isArticulatedLink) {
    const CActorDofInfo& dofs = registry.get<CActorDofInfo>(actor);
    if (!isArticulatedLink) {
        EmplaceDifferentiabilityComponents(6, registry, actor, dofs);
    }
    // Back-propagation restores states taken before the first step as well: weights not yet
    // computed keep the actor's length there, so that a later image restores over them.
    if (auto* weights = registry.try_get<CActorConvergenceWeights>(actor);
        weights != nullptr && !weights->isValid && weights->values.Rows() == 0 && dofs.dofsSize > 0) {
        weights->values.Resize(dofs.dofsSize);
        weights->values.SetZero();
    }
    EmplaceDifferentiableContactComponents(registry, actor, dofs);
}

} // namespace tarvo

// Only the propagated gradient is reflected for pose targets: newPose and oldPose are rebuilt from
// it and the step's input gradients.
SR_BeginStruct(tarvo::CDiffTargetPoseGrad)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Attribute(tarvo::attribute::HasAdjoint())
    SR_Field(propagated)
SR_EndStruct()

SR_BeginStruct(tarvo::CDiffStateGrad)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Attribute(tarvo::attribute::HasAdjoint())
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(tarvo::CDiffDerivedStepGrad)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Attribute(tarvo::attribute::HasAdjoint())
    SR_Field(value)
SR_EndStruct()
