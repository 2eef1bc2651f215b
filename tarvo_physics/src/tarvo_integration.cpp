#include "tarvo_integration.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

#include "tarvo_capture_attributes.h"
#include "tarvo_integration_bundle_reflection.h"

namespace tarvo::integration {
namespace {

template <typename T> void ClearHistory(IntegrationBundle<T>& bundle) {
    bundle.prevSteps.Clear();
}

template <typename C> void ClearHistoryOf(entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    if (C* component = registry.try_get<C>(entity)) {
        ClearHistory(*component);
    }
}

void CopyValues(float* out, const float* source, int32_t n) {
    if (n > 0 && out != source) {
        std::memcpy(out, source, sizeof(float) * size_t(n));
    }
}

// out[e] = fma(weight, a[e] - b[e], out[e]): the difference rounded first, then one fused
// multiply-add, so every platform gives the same bits.
void AddWeightedDifference(float* out, float weight, const float* a, const float* b, int32_t n) {
    int32_t e = 0;
    for (; e + 4 <= n; e += 4) {
        out[e + 0] = std::fma(weight, a[e + 0] - b[e + 0], out[e + 0]);
        out[e + 1] = std::fma(weight, a[e + 1] - b[e + 1], out[e + 1]);
        out[e + 2] = std::fma(weight, a[e + 2] - b[e + 2], out[e + 2]);
        out[e + 3] = std::fma(weight, a[e + 3] - b[e + 3], out[e + 3]);
    }
    for (; e < n; ++e) {
        out[e] = std::fma(weight, a[e] - b[e], out[e]);
    }
}

// out = base + sum_j weights[j] * (sources[first + j] - base), terms in increasing j; the n of the
// output decides how many entries are written. A single weight of exactly 1 copies its source and
// no weight copies the base, so one-stage methods reproduce the stage solution bit for bit.
template <typename V>
void CombineStages(float* out, int32_t n, const float* base, const Matrix<float, -1, 1>& weights,
                   const DynamicArray<V>& sources) {
    const int32_t count = weights.Rows();
    if (count == 1 && weights[0] == 1.0f) {
        CopyValues(out, sources[0].value.Data(), n);
        return;
    }
    CopyValues(out, base, n);
    for (int32_t j = 0; j < count; ++j) {
        AddWeightedDifference(out, weights[j], sources[size_t(j)].value.Data(), base, n);
    }
}

} // namespace

void ClearMultiStepIntegrationData(entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    ClearHistoryOf<CIntegrationRigidStates>(registry, entity);
    ClearHistoryOf<CIntegrationRigidVels>(registry, entity);
    ClearHistoryOf<CIntegrationDisplacementSlices>(registry, entity);
    ClearHistoryOf<CIntegrationVelocitySlices<DisplacementLayer::Default>>(registry, entity);
    ClearHistoryOf<CIntegrationVelocitySlices<DisplacementLayer::Skinned>>(registry, entity);
    ClearHistoryOf<CIntegrationArticulatedReducedPose>(registry, entity);
    if (auto* jointVels = registry.try_get<CIntegrationArticulatedJointVels>(entity)) {
        for (IntegrationBundle<RigidBodyVelContainer>& bundle : jointVels->value) {
            ClearHistory(bundle);
        }
    }
    ClearHistoryOf<CIntegrationRodPoses>(registry, entity);
}

template <typename M>
void PrepareFirstStageSlices(const CTimeIntegratorState& intState, VectorBundle<M>& integration,
                             const CTimeSlice<float, M, TimeStep::Previous>& previous) {
    using V = VectorComponent<float, M>;
    const V& p = previous;
    const int32_t k = intState.numSteps;
    DynamicArray<V>& history = integration.prevSteps;

    // Checked before anything changes: a report that returns leaves the actor's data as it was
    // rather than combining history entries that do not exist.
    TARVO_ASSERT_MSG(isize(integration.prevSteps) + 1 >= intState.numSteps,
                     "Insufficient previous steps for the time integrator.");
    if (isize(history) + 1 < k) {
        return;
    }

    // Stage store: existing entries keep their contents (and buffers).
    DynamicArray<V>& stages = integration.stages;
    const size_t numStages = size_t(std::max(intState.numStages, 0));
    while (stages.size() < numStages) {
        stages.emplace_back(p);
    }
    while (stages.size() > numStages) {
        stages.pop_back();
    }

    // History push, newest first: rotate so the oldest entry's buffer becomes entry 0, then
    // overwrite it with p.
    const size_t m = history.size();
    for (size_t i = m; i-- > 1;) {
        swap(history[i], history[i - 1]);
    }
    if (m == 0) {
        history.emplace_back(p);
    } else {
        if (size_t(std::max(k, 0)) > m) {
            // Keeps the oldest state at the end.
            history.emplace_back(history[0]);
        }
        CopyValues(history[0].value.Data(), p.value.Data(), std::min(history[0].Size(), p.Size()));
    }
    while (history.size() > size_t(std::max(k, 0))) {
        history.pop_back();
    }

    // Step start: p + sum_{i>=1} w_i (h_i - p); weight 0 (that of p) is implied by the weights
    // summing to one.
    float* out = integration.stepStart.value.Data();
    const int32_t n = integration.stepStart.Size();
    CopyValues(out, p.value.Data(), n);
    for (int32_t i = 1; i < k; ++i) {
        AddWeightedDifference(out, intState.stepStartWeights[i], history[size_t(i)].value.Data(), p.value.Data(), n);
    }
}

template <typename M>
void PrepareStageSlices(const CTimeIntegratorState& intState, const VectorBundle<M>& integration,
                        CTimeSlice<float, M, TimeStep::StageStart>& stageStart) {
    CombineStages(stageStart.value.Data(), stageStart.Size(), integration.stepStart.value.Data(), intState.stageWeights,
                  integration.stages);
}

template <typename M>
void FinalizeLastStageSlices(const CTimeIntegratorState& intState, const VectorBundle<M>& integration,
                             CTimeSlice<float, M, TimeStep::Current>& current) {
    CombineStages(current.value.Data(), current.Size(), integration.stepStart.value.Data(), intState.finalWeights,
                  integration.stages);
}

#define TARVO_INTEGRATION_INSTANTIATE(M)                                                                               \
    template void PrepareFirstStageSlices<M>(const CTimeIntegratorState&, VectorBundle<M>&,                            \
                                             const CTimeSlice<float, M, TimeStep::Previous>&);                         \
    template void PrepareStageSlices<M>(const CTimeIntegratorState&, const VectorBundle<M>&,                           \
                                        CTimeSlice<float, M, TimeStep::StageStart>&);                                  \
    template void FinalizeLastStageSlices<M>(const CTimeIntegratorState&, const VectorBundle<M>&,                      \
                                             CTimeSlice<float, M, TimeStep::Current>&);

TARVO_INTEGRATION_INSTANTIATE(DisplacementVectorMetadata<DisplacementLayer::Default>)
TARVO_INTEGRATION_INSTANTIATE(VelocityVectorMetadata<DisplacementLayer::Default>)
TARVO_INTEGRATION_INSTANTIATE(VelocityVectorMetadata<DisplacementLayer::Skinned>)

} // namespace tarvo::integration

// ---- reflection

SR_BeginStruct(tarvo::RigidBodyVel)
    SR_Field(vcom)
    SR_Field(omega)
    SR_Field(vsym)
    SR_Field(isVSymDirty)
SR_EndStruct()

SR_BeginStruct(tarvo::RigidBodyVelContainer)
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(tarvo::ArticulatedPose)
    SR_Field(value)
SR_EndStruct()

SR_BeginStruct(tarvo::RodPose)
    SR_Field(displacements)
    SR_Field(frameAxes)
SR_EndStruct()

SR_BeginStruct(tarvo::RodPoseContainer)
    SR_Field(value)
SR_EndStruct()

TARVO_INTEGRATION_BUNDLE(tarvo::RigidBodyVelContainer)
TARVO_INTEGRATION_BUNDLE(tarvo::ArticulatedPose)
TARVO_INTEGRATION_BUNDLE(tarvo::RodPoseContainer)

TARVO_BUNDLE_COMPONENT("tarvo::CIntegrationRigidVels", tarvo::CIntegrationRigidVels, tarvo::RigidBodyVelContainer)
TARVO_BUNDLE_COMPONENT("tarvo::CIntegrationArticulatedReducedPose", tarvo::CIntegrationArticulatedReducedPose,
                       tarvo::ArticulatedPose)
TARVO_BUNDLE_COMPONENT("tarvo::CIntegrationRodPoses", tarvo::CIntegrationRodPoses, tarvo::RodPoseContainer)

SR_BeginStruct(tarvo::CIntegrationArticulatedJointVels)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(value)
SR_EndStruct()
