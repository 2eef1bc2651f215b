#pragma once

#include <algorithm>
#include <cmath>

#include <cstdint>
#include <cstring>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/simd.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "actor/tarvo_common_components.h"

// Multi-step time integration: the history components of every actor kind and the operations that
// turn a float-vector bundle and the island's integrator state into the vectors a stage solves from.
namespace tarvo {

// The velocity of a rigid body: centre-of-mass velocity, angular velocity and the symmetric matrix
// derived from the angular velocity (diagonal, then S01 S02 S12; fourth lanes unused), which must
// be recomputed while isVSymDirty is set. Every float is zero by default.
struct alignas(16) RigidBodyVel {
    Simd<float, 4> vcom{};
    Simd<float, 4> omega{};
    NdArray<Simd<float, 4>, 2> vsym{};
    bool isVSymDirty = false;
};

// Every lane of the velocity block is finite and within kRestoredSpeedLimit.
inline bool IsRestorableVelocity(const RigidBodyVel& v) {
    for (int k = 0; k < 4; ++k) {
        if (!IsRestorableSpeed(v.vcom[k]) || !IsRestorableSpeed(v.omega[k]) || !IsRestorableSpeed(v.vsym[0][k]) ||
            !IsRestorableSpeed(v.vsym[1][k])) {
            return false;
        }
    }
    return true;
}

struct RigidBodyVelContainer {
    RigidBodyVel value;
};

// The reduced pose of an articulated actor (rotations as unit quaternions).
struct ArticulatedPose {
    Matrix<float, -1, 1> value;
};

// Every entry of the pose is finite.
inline bool IsFiniteReducedPose(const ArticulatedPose& pose) {
    const float* values = pose.value.Data();
    for (int64_t i = 0; i < pose.value.Size(); ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}
inline constexpr const char* kRestoredReducedPoseProblem = "The image holds a reduced pose that is not finite.";
// A restored reduced pose of the actor must also be one its setters write: a free joint's and a
// prismatic joint's translation within the placement limit, a free or spherical joint's rotation
// of unit length (defined with the articulated body).
const char* RestoredReducedPoseProblem(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                       const ArticulatedPose& pose);
inline constexpr const char* kRestoredReducedPoseOutOfReach =
    "The image holds a reduced pose whose translation lies beyond the placement limit or whose rotation is not of "
    "unit length.";

// The pose of a rod: node displacements and one frame axis per element.
struct RodPose {
    Matrix<float, -1, 1> displacements;
    DynamicArray<NdArray<float, 3>> frameAxes;
};

struct RodPoseContainer {
    RodPose value;
};

// A restored rod pose must be one a placement may give: every node where a placement may put it
// (RestoredNodeDisplacementProblem), every frame axis finite.
// With `worldFromLocal`, the nodes are held where it places the rod (see
// RestoredNodeDisplacementProblem).
inline const char* RestoredRodPoseProblem(const entt::basic_registry<entt::entity>& registry, entt::entity rod,
                                          const RodPose& pose, const TransformRT* worldFromLocal = nullptr) {
    for (const NdArray<float, 3>& axis : pose.frameAxes) {
        if (!IsFiniteValues(axis.data(), 3)) {
            return kRestoredNodeProblem;
        }
    }
    return RestoredNodeDisplacementProblem(registry, rod, pose.displacements.Data(), pose.displacements.Rows(), 4,
                                           worldFromLocal);
}

// The history components of the other actor kinds (the common set is in tarvo_common_components.h).
struct CIntegrationRigidVels : IntegrationBundle<RigidBodyVelContainer>, NoCopy {
    using ReflectedComponent = CIntegrationRigidVels;
    CIntegrationRigidVels() = default;
    // Only the history is captured.
    static const char* CheckRestoredValue(const CIntegrationRigidVels& vels) {
        for (const RigidBodyVelContainer& v : vels.prevSteps) {
            if (!IsRestorableVelocity(v.value)) {
                return kRestoredVelocityProblem;
            }
        }
        return nullptr;
    }
};

struct CIntegrationArticulatedReducedPose : IntegrationBundle<ArticulatedPose>, NoCopy {
    using ReflectedComponent = CIntegrationArticulatedReducedPose;
    using IntegrationBundle::IntegrationBundle;
    CIntegrationArticulatedReducedPose() = default;
    // Only the history is captured.
    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                            const CIntegrationArticulatedReducedPose& poses) {
        for (const ArticulatedPose& pose : poses.prevSteps) {
            if (const char* problem = RestoredReducedPoseProblem(registry, actor, pose)) {
                return problem;
            }
        }
        return nullptr;
    }
};

// One bundle per joint-velocity entry of the articulated actor.
struct CIntegrationArticulatedJointVels : NoCopy {
    using ReflectedComponent = CIntegrationArticulatedJointVels;
    DynamicArray<IntegrationBundle<RigidBodyVelContainer>> value;
    static const char* CheckRestoredValue(const CIntegrationArticulatedJointVels& vels) {
        for (const IntegrationBundle<RigidBodyVelContainer>& bundle : vels.value) {
            for (const RigidBodyVelContainer& v : bundle.prevSteps) {
                if (!IsRestorableVelocity(v.value)) {
                    return kRestoredVelocityProblem;
                }
            }
        }
        return nullptr;
    }
};

struct CIntegrationRodPoses : IntegrationBundle<RodPoseContainer>, NoCopy {
    using ReflectedComponent = CIntegrationRodPoses;
    CIntegrationRodPoses() = default;
    // A step-start pose of 4 N zero displacements and E zero axes; no history, no stages.
    CIntegrationRodPoses(int32_t nodeCount, bool isClosedLoop);
    // Only the history is captured: each earlier pose as the current one is held.
    static const char* CheckRestoredValueIn(const entt::basic_registry<entt::entity>& registry, entt::entity rod,
                                            const CIntegrationRodPoses& poses) {
        for (const RodPoseContainer& pose : poses.prevSteps) {
            if (const char* problem = RestoredRodPoseProblem(registry, rod, pose.value)) {
                return problem;
            }
        }
        return nullptr;
    }
};

// A rod pose of nodeCount nodes: 4 N zero displacements and E zero axes (E = N closed, N - 1 open).
RodPose MakeZeroRodPose(int32_t nodeCount, bool isClosedLoop);

// Copies source into destination the way every rod pose copy is made: as many displacements as
// the destination holds, into its own buffer (which never moves), and all of the source's axes.
void CopyRodPose(const RodPose& source, RodPose& destination);

// The table of one time integration method. The backward differentiation formulas live in
// numSteps, historyWeights (the weights of the step-start state and of the states one and two
// steps earlier; they sum to one) and dtScale (the factor of the step size in the implicit term);
// the diagonally implicit Runge-Kutta methods in the stage matrix A (lower triangular, stored row
// by row), its inverse, the weights b and the stage times c. stageEndWeights = b^T A^-1: the state
// at the end of the step is the step-start state plus the sum over stages j of stageEndWeights[j]
// times (stage j's state - the step-start state).
struct TimeIntegratorParams {
    using RowMajorMatrix = Matrix<float, -1, -1, krylov::Direction::RowMajor>;

    int32_t numSteps = 0;
    Matrix<float, -1, 1> historyWeights;
    float dtScale = 0.0f;
    int32_t numStages = 0;
    RowMajorMatrix stageMatrix;
    RowMajorMatrix stageMatrixInverse;
    Matrix<float, -1, 1> stageWeights;
    Matrix<float, -1, 1> stageEndWeights;
    // Fractions of the step; kept for callers, not used by the stepping itself.
    Matrix<float, -1, 1> stageTimes;
};

namespace integration {

// The table of a method. A value outside the enumeration is reported ("Time integration method
// (%i) not supported.") and, if the report returns, gives an empty table (no stage).
TimeIntegratorParams MakeTimeIntegratorParams(IntegrationMethod method);

// The number of implicit stages of a method: 1, 1, 1, 2, 2, 3, 1, 2 for BackwardEuler to
// SymplecticDIRK22; a value outside the enumeration is reported the same way and gives 0.
int32_t GetNumIntegrationStages(IntegrationMethod method);

// Empties the history (prevSteps) of every integration component the entity has, in the order
// rigid states, rigid velocities, displacements, velocities (default layer, skinned layer),
// articulated reduced pose, articulated joint velocities, rod poses. Entries are released from the
// last to the first; the arrays keep their buffers. stepStart and stages are left alone: they are
// rebuilt before they are next read. Makes no storage and no component; an entity without these
// components, or not in the registry, is left as it is.
void ClearMultiStepIntegrationData(entt::basic_registry<entt::entity>& registry, entt::entity entity);

// out[e] = fma(weight, a[e] - b[e], out[e]) for e < n: the difference rounded first, then one fused
// multiply-add, so every platform gives the same bits. Every combination of integration values
// adds its terms this way.
void AddWeightedDifference(float* out, float weight, const float* a, const float* b, int32_t n);

// A bundle entry takes a new value in place: a vector keeps its buffer when the length stays (and
// takes the source's length), a rod pose keeps its displacement buffer and length.
template <typename M> void AssignEntry(VectorComponent<float, M>& destination, const VectorComponent<float, M>& source) {
    destination.value.Resize(source.Size());
    if (source.Size() > 0 && destination.Data() != source.Data()) {
        std::memcpy(destination.Data(), source.Data(), sizeof(float) * size_t(source.Size()));
    }
}
inline void AssignEntry(RodPoseContainer& destination, const RodPoseContainer& source) {
    CopyRodPose(source.value, destination.value);
}
inline void AssignEntry(ArticulatedPose& destination, const ArticulatedPose& source) {
    destination.value.Resize(source.value.Rows());
    if (source.value.Rows() > 0 && destination.value.Data() != source.value.Data()) {
        std::memcpy(destination.value.Data(), source.value.Data(), sizeof(float) * size_t(source.value.Rows()));
    }
}
inline void AssignEntry(RigidBodyVelContainer& destination, const RigidBodyVelContainer& source) {
    destination = source;
}

// Sizes the bundle's stage store to the method's stage count: new entries are copies of the
// previous value, existing ones stay untouched.
template <typename T>
void ResizeStages(const CTimeIntegratorState& intState, const T& previous, IntegrationBundle<T>& integration) {
    const size_t numStages = size_t(std::max(intState.numStages, 0));
    while (integration.stages.size() < numStages) {
        integration.stages.emplace_back(previous);
    }
    while (integration.stages.size() > numStages) {
        integration.stages.pop_back();
    }
}

// Pushes the previous value into the history as its newest entry, keeping at most numSteps
// entries: the entries rotate so that the oldest one's buffer becomes entry 0 and takes the value,
// so in the steady state nothing allocates. The history must already hold numSteps - 1 entries.
template <typename T>
void PushPreviousStep(const CTimeIntegratorState& intState, const T& previous, IntegrationBundle<T>& integration) {
    DynamicArray<T>& history = integration.prevSteps;
    TARVO_ASSERT_MSG(int64_t(history.size()) + 1 >= intState.numSteps,
                     "Insufficient previous steps for the time integrator.");
    const size_t m = history.size();
    for (size_t i = m; i-- > 1;) {
        using std::swap;
        swap(history[i], history[i - 1]);
    }
    if (m == 0) {
        history.emplace_back(previous);
    } else {
        if (size_t(std::max(intState.numSteps, 0)) > m) {
            // Keeps the oldest state at the end.
            history.emplace_back(history[0]);
        }
        AssignEntry(history[0], previous);
    }
    while (history.size() > size_t(std::max(intState.numSteps, 0))) {
        history.pop_back();
    }
}

// The float-vector bundle of metadata M (displacements or velocities of one layer).
template <typename M> using VectorBundle = IntegrationBundle<VectorComponent<float, M>>;

// Once per step, before the first stage: sizes the stage store to numStages (new entries are
// copies of the previous slice), pushes the previous slice into the history (newest first, at most
// numSteps entries; in the steady state the oldest entry's buffer is reused, nothing allocates)
// and forms stepStart. The history must hold at least numSteps - 1 entries, the weights numSteps,
// and the previous slice and the history entries read must be at least as long as stepStart; when
// they are not, the failure is reported and, if the report returns, nothing is changed.
template <typename M>
void PrepareFirstStageSlices(const CTimeIntegratorState& intState, VectorBundle<M>& integration,
                             const CTimeSlice<float, M, TimeStep::Previous>& previous);

// Before every stage: the stage-start slice from stepStart and the solved stages. Both
// combinations write the output's length and need one stage per weight and stages (and stepStart,
// unless one weight of 1 copies a stage) at least that long; a mismatch is reported and, if the
// report returns, the output is left as it was.
template <typename M>
void PrepareStageSlices(const CTimeIntegratorState& intState, const VectorBundle<M>& integration,
                        CTimeSlice<float, M, TimeStep::StageStart>& stageStart);

// After the last stage: the end-of-step state into the current slice.
template <typename M>
void FinalizeLastStageSlices(const CTimeIntegratorState& intState, const VectorBundle<M>& integration,
                             CTimeSlice<float, M, TimeStep::Current>& current);

#define TARVO_INTEGRATION_EXTERN(M)                                                                                    \
    extern template void PrepareFirstStageSlices<M>(const CTimeIntegratorState&, VectorBundle<M>&,                     \
                                                    const CTimeSlice<float, M, TimeStep::Previous>&);                  \
    extern template void PrepareStageSlices<M>(const CTimeIntegratorState&, const VectorBundle<M>&,                    \
                                               CTimeSlice<float, M, TimeStep::StageStart>&);                           \
    extern template void FinalizeLastStageSlices<M>(const CTimeIntegratorState&, const VectorBundle<M>&,               \
                                                    CTimeSlice<float, M, TimeStep::Current>&);

TARVO_INTEGRATION_EXTERN(DisplacementVectorMetadata<DisplacementLayer::Default>)
TARVO_INTEGRATION_EXTERN(VelocityVectorMetadata<DisplacementLayer::Default>)
TARVO_INTEGRATION_EXTERN(VelocityVectorMetadata<DisplacementLayer::Skinned>)
#undef TARVO_INTEGRATION_EXTERN

} // namespace integration
} // namespace tarvo

SR_DeclareTypeInfo(, tarvo::RigidBodyVel)
SR_DeclareTypeInfo(, tarvo::RigidBodyVelContainer)
SR_DeclareTypeInfo(, tarvo::ArticulatedPose)
SR_DeclareTypeInfo(, tarvo::RodPose)
SR_DeclareTypeInfo(, tarvo::RodPoseContainer)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::RigidBodyVelContainer>)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::ArticulatedPose>)
SR_DeclareTypeInfo(, tarvo::IntegrationBundle<tarvo::RodPoseContainer>)
SR_DeclareTypeInfo(, tarvo::CIntegrationRigidVels)
SR_DeclareTypeInfo(, tarvo::CIntegrationArticulatedReducedPose)
SR_DeclareTypeInfo(, tarvo::CIntegrationArticulatedJointVels)
SR_DeclareTypeInfo(, tarvo::CIntegrationRodPoses)
