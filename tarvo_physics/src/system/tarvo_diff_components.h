#pragma once

#include <cstdint>
#include <vector>

#include "system/tarvo_differentiable.h"
#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/matrix_reflection.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_physics/tarvo_scene.h"

// The gradient components of a differentiable scene: what the actors' backward operations seed and
// read, the containers back-propagation works in, and the scene-wide settings and statistics.
namespace tarvo {

struct CActorDofInfo;

// Registry context: present between a prepared back-propagation and the next one or a reset.
struct TagBackPropagationPrepared {};

// Registry context: the states after and before the step being differentiated, and that step's
// size (0 before the first preparation): the start state's own time record holds the step before.
struct CStatePair {
    StateHandle endState{};
    StateHandle startState{};
    double stepSeconds = 0.0;
};

struct CIslandBackPropSolverStats {
    float residualNorm = 0.0f;
    int32_t iterations = 0;
    float extra0 = 0.0f;
    uint32_t extra1 = 0;
    bool finiteDifferenceStable = true;
    bool converged = true;
    // Cleared by a product that was not finite: its solve's gradients are then no numbers.
    bool productsFinite = true;
};

struct CDiffContainerState {
    Vector<float> value;
};
struct CDiffContainerDerivedState {
    Vector<float> value;
};
// Island dofs by derived size, the island's entities and its dof count (the step Jacobian's).
struct CForwardPropContainerDerivedStateJac {
    Matrix<float, -1, -1> value;
    std::vector<entt::entity> entities;
    int32_t islandDofs = 0;
};
struct CSceneStateOffset {
    int32_t value = 0;
};
struct CDiffForceGrad {
    Vector<float> value;
};

// The gradients a caller seeds and reads; captured with a state and kept by the pair restores.
struct CDiffStateGrad {
    using ReflectedComponent = CDiffStateGrad;
    Vector<float> value;
};
struct CDiffDerivedStepGrad {
    using ReflectedComponent = CDiffDerivedStepGrad;
    Vector<float> value;
};
struct CDiffTargetPoseGrad {
    using ReflectedComponent = CDiffTargetPoseGrad;
    Vector<float> newPose;
    Vector<float> oldPose;
    Vector<float> propagated;
};
template <GradTarget G> struct CDiffContactGrad {
    Vector<float> value;
};

namespace differentiable {
void InitializeOnce(entt::basic_registry<entt::entity>& registry);
} // namespace differentiable

// State, derived-state and force gradients with their containers (derivedStateSize may be 0).
void EmplaceDifferentiabilityComponents(int derivedStateSize, entt::basic_registry<entt::entity>& registry,
                                        entt::entity actor, const CActorDofInfo& dofInfo);
void EmplaceDifferentiableContactComponents(entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                            const CActorDofInfo& dofInfo);
// Asserts that the constraint's targets can be differentiable inputs, then marks it.
void EmplaceConstraintDifferentiabilityComponents(entt::basic_registry<entt::entity>& registry,
                                                  entt::entity constraint);

// Zeroes the caller-facing gradients; lengths stay.
void ResetBackPropagationContainers(CDiffStateGrad& state, CDiffDerivedStepGrad& derived, CDiffTargetPoseGrad* pose);

// A rigid actor's differentiable set-up; links keep only contact gradients (their state gradients
// live on the articulated actor).
void InitDifferentiableRigidActor(entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                  bool isArticulatedLink);

} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::CDiffStateGrad)
SR_DeclareTypeInfo(, tarvo::CDiffDerivedStepGrad)
SR_DeclareTypeInfo(, tarvo::CDiffTargetPoseGrad)
