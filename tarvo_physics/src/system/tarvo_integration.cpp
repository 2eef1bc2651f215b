/*
 * Turns the states of earlier steps and the solved stages into the vectors an implicit time step
 * starts from and ends with, and builds the coefficient tables of the integration methods. Once
 * per step PrepareFirstStageSlices records the previous slice in the bundle's history and forms
 * stepStart; PrepareStageSlices then builds a stage's start, and FinalizeLastStageSlices writes
 * the end state after the last stage. The last two share CombineStages, and all three sum weighted
 * differences from a base state after checking lengths, so a mismatch leaves the data unchanged
 * when the report returns. The remaining code creates and copies rod poses, clears histories and
 * registers the types for reflection.
 */
#include "system/tarvo_integration.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"

#include "ecs/tarvo_capture_attributes.h"
#include "actor/tarvo_integration_bundle_reflection.h"

namespace tarvo {

// Each node takes four floats, and an open rod has one element fewer than it has nodes: 5 nodes
// give 20 displacements and 4 axes, or 5 axes when closed. A negative count acts as 0, and an open
// rod of 0 nodes gets 0 axes rather than -1.
RodPose MakeZeroRodPose(int32_t nodeCount, bool isClosedLoop) {
    const int32_t nodes = std::max(nodeCount, 0);
    RodPose pose;
    pose.displacements.Resize(4 * nodes);
    pose.displacements.SetZero();
    pose.frameAxes.Resize(size_t(isClosedLoop ? nodes : std::max(nodes - 1, 0)), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
    return pose;
}

// The two parts follow different rules: displacements never change the destination's length, while
// the axes take the source's count. Where the source holds fewer displacements, the destination's
// remaining entries keep their old values.
void CopyRodPose(const RodPose& source, RodPose& destination) {
    // A self-copy would hand memcpy overlapping ranges, which is undefined.
    if (&source == &destination) {
        return;
    }
    const int32_t n = std::min(destination.displacements.Rows(), source.displacements.Rows());
    if (n > 0) {
        std::memcpy(destination.displacements.Data(), source.displacements.Data(), sizeof(float) * size_t(n));
    }
    destination.frameAxes.Resize(source.frameAxes.size());
    std::copy(source.frameAxes.begin(), source.frameAxes.end(), destination.frameAxes.begin());
}

// The size set here is lasting as far as CopyRodPose is concerned: it never grows the
// displacements, so a pose copied into stepStart is cut to 4 N floats.
CIntegrationRodPoses::CIntegrationRodPoses(int32_t nodeCount, bool isClosedLoop) {
    stepStart.value = MakeZeroRodPose(nodeCount, isClosedLoop);
}

} // namespace tarvo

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

// Skipping n <= 0 keeps the possibly null pointers of empty vectors away from memcpy, and skipping
// equal pointers avoids an overlapping copy.
void CopyValues(float* out, const float* source, int32_t n) {
    if (n > 0 && out != source) {
        std::memcpy(out, source, sizeof(float) * size_t(n));
    }
}

} // namespace

// The unrolled loop and the tail apply the same formula to independent entries, so the grouping
// does not affect the result: n = 10 handles entries 0 to 7 in two blocks and 8 and 9 in the tail.
// Where finite a and b are equal the term is zero and out keeps its value, so a state at rest does
// not drift through rounding of the weights.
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

namespace {

// Reports a failed length check through the assertion path; true when the check held, so that a
// report that returns leaves the caller's data as it was.
#define TARVO_CHECK_LENGTH(condition, message)                                                                         \
    ([&] {                                                                                                             \
        if (condition) {                                                                                               \
            return true;                                                                                               \
        }                                                                                                              \
        TARVO_ASSERT_MSG(condition, message);                                                                          \
        return false;                                                                                                  \
    }())

// Whether every one of the first count entries holds at least n values.
template <typename V> bool EntriesHoldAtLeast(const DynamicArray<V>& entries, size_t count, int32_t n) {
    // The scan also stops at the end of the array, so missing entries do not make it fail; callers
    // check the number of entries separately.
    for (size_t i = 0; i < count && i < entries.size(); ++i) {
        if (entries[i].Size() < n) {
            return false;
        }
    }
    return true;
}

// out = base + sum_j weights[j] * (sources[first + j] - base), terms in increasing j; the n of the
// output decides how many entries are written. A single weight of exactly 1 copies its source and
// no weight copies the base, so one-stage methods reproduce the stage solution bit for bit. Every
// length is checked before out changes: a stage store restored from another actor's capture may
// hold fewer or shorter stages than the weights and the output assume.
template <typename V>
void CombineStages(float* out, int32_t n, const V& base, const Matrix<float, -1, 1>& weights,
                   const DynamicArray<V>& sources) {
    const int32_t count = std::max(weights.Rows(), 0);
    // The comparison is exact on purpose, because base + 1 * (source - base) is not always source
    // in floating point. With base 1e8 and source 1 the difference rounds to -1e8 and the sum
    // gives 0, whereas the copy gives 1.
    const bool copiesSource = count == 1 && weights[0] == 1.0f;
    // The checks stop at the first failure. The base length does not matter when a lone stage is
    // copied, since the base is then never read.
    if (!TARVO_CHECK_LENGTH(size_t(count) <= sources.size(), "More stage weights than stages.") ||
        !TARVO_CHECK_LENGTH(EntriesHoldAtLeast(sources, size_t(count), n),
                            "A stage is shorter than the slice it is combined into.") ||
        !TARVO_CHECK_LENGTH(copiesSource || base.Size() >= n,
                            "The step-start slice is shorter than the slice it is combined into.")) {
        return;
    }
    if (copiesSource) {
        CopyValues(out, sources[0].value.Data(), n);
        return;
    }
    CopyValues(out, base.value.Data(), n);
    // Differences are taken from base, not from the partial sum in out, so each weight acts on the
    // same reference. With base 1, stages 1.1 and 1.3 and weights -2 and 2, the result is 1 - 0.2
    // + 0.6 = 1.4.
    for (int32_t j = 0; j < count; ++j) {
        AddWeightedDifference(out, weights[j], sources[size_t(j)].value.Data(), base.value.Data(), n);
    }
}

} // namespace

// An empty history satisfies only methods with numSteps of at most 1. Each push then leaves
// numSteps entries, so the step count can grow by one per step: 1, then 2, then 3. Asking for BDF2
// or BDF3 straight after a clear fails the history check.
void ClearMultiStepIntegrationData(entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    ClearHistoryOf<CIntegrationRigidStates>(registry, entity);
    ClearHistoryOf<CIntegrationRigidVels>(registry, entity);
    ClearHistoryOf<CIntegrationDisplacementSlices>(registry, entity);
    ClearHistoryOf<CIntegrationVelocitySlices<DisplacementLayer::Default>>(registry, entity);
    ClearHistoryOf<CIntegrationVelocitySlices<DisplacementLayer::Skinned>>(registry, entity);
    ClearHistoryOf<CIntegrationArticulatedReducedPose>(registry, entity);
    // Joint velocities keep one bundle per entry instead of being a bundle themselves, so each
    // history is cleared in turn; the array of bundles keeps its length.
    if (auto* jointVels = registry.try_get<CIntegrationArticulatedJointVels>(entity)) {
        for (IntegrationBundle<RigidBodyVelContainer>& bundle : jointVels->value) {
            ClearHistory(bundle);
        }
    }
    ClearHistoryOf<CIntegrationRodPoses>(registry, entity);
}

// Works in three phases: check every length, update the stage store and history, then combine into
// stepStart. Only the history and the previous slice feed stepStart; the stages get their size
// here, and their values are not used.
template <typename M>
void PrepareFirstStageSlices(const CTimeIntegratorState& intState, VectorBundle<M>& integration,
                             const CTimeSlice<float, M, TimeStep::Previous>& previous) {
    using V = VectorComponent<float, M>;
    const V& p = previous;
    const int32_t k = intState.numSteps;
    DynamicArray<V>& history = integration.prevSteps;

    // Checked before anything changes: a report that returns leaves the actor's data as it was
    // rather than combining history entries that do not exist or reading past shorter ones (a
    // capture restored into an actor whose size changed holds them).
    TARVO_ASSERT_MSG(isize(integration.prevSteps) + 1 >= intState.numSteps,
                     "Insufficient previous steps for the time integrator.");
    // Repeats the asserted condition as a plain test, because execution may continue after the
    // assertion. Without it the loop below could index history entries that do not exist.
    if (isize(history) + 1 < k) {
        return;
    }
    // After the push, entries 1 .. k-1 are today's entries 0 .. k-2, each read up to n values.
    const int32_t n = integration.stepStart.Size();
    // A method with one step needs no weights here, since the combining loop starts at index 1 and
    // never reads weight 0.
    if (!TARVO_CHECK_LENGTH(k <= 1 || intState.stepStartWeights.Rows() >= k,
                            "Fewer step-start weights than steps of the time integrator.") ||
        !TARVO_CHECK_LENGTH(p.Size() >= n, "The previous slice is shorter than the step-start slice.") ||
        !TARVO_CHECK_LENGTH(EntriesHoldAtLeast(history, size_t(std::max(k - 1, 0)), n),
                            "A history entry is shorter than the step-start slice.")) {
        return;
    }

    // Stage store (existing entries keep their contents and buffers), then the history push; the
    // recycled buffer takes p whole, also when an earlier state had another length.
    ResizeStages(intState, p, integration);
    // The push has to come before the combination: it shifts the older states so that history[i]
    // is the state i steps before p, which is the order of the weights.
    PushPreviousStep(intState, p, integration);

    // Step start: p + sum_{i>=1} w_i (h_i - p); weight 0 (that of p) is implied by the weights
    // summing to one.
    float* out = integration.stepStart.value.Data();
    CopyValues(out, p.value.Data(), n);
    // Entry 0 is p itself and would add nothing. With the BDF2 weights 4/3 and -1/3, p = 2 and the
    // older value 1, this gives 2 - 1/3 * (1 - 2) = 7/3, the same as 4/3 * 2 - 1/3 * 1.
    for (int32_t i = 1; i < k; ++i) {
        AddWeightedDifference(out, intState.stepStartWeights[i], history[size_t(i)].value.Data(), p.value.Data(), n);
    }
}

// Reads as many stages as stageWeights has rows, counted from the first, so those must hold the
// intended values before the call. An empty weight vector makes the stage start a copy of
// stepStart.
template <typename M>
void PrepareStageSlices(const CTimeIntegratorState& intState, const VectorBundle<M>& integration,
                        CTimeSlice<float, M, TimeStep::StageStart>& stageStart) {
    CombineStages(stageStart.value.Data(), stageStart.Size(), integration.stepStart, intState.stageWeights,
                  integration.stages);
}

// Uses finalWeights in place of stageWeights and leaves the bundle untouched: the end state enters
// the history only through a later PrepareFirstStageSlices call that receives it as the previous
// slice.
template <typename M>
void FinalizeLastStageSlices(const CTimeIntegratorState& intState, const VectorBundle<M>& integration,
                             CTimeSlice<float, M, TimeStep::Current>& current) {
    CombineStages(current.value.Data(), current.Size(), integration.stepStart, intState.finalWeights,
                  integration.stages);
}

#undef TARVO_CHECK_LENGTH

// The header declares these templates extern, so other translation units rely on the definitions
// emitted here. A metadata type added to the extern list needs a matching line below, or linking
// fails.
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

// ---- method tables

namespace {

using RowMajorMatrix = TimeIntegratorParams::RowMajorMatrix;

Matrix<float, -1, 1> MakeVector(std::initializer_list<float> values) {
    Matrix<float, -1, 1> v(int32_t(values.size()));
    std::copy(values.begin(), values.end(), v.Data());
    return v;
}

// The first row sets the column count. If the assertion for a row of another length returns, a
// short row keeps trailing zeros and a long one is cut, so no row writes into the next.
RowMajorMatrix MakeMatrix(std::initializer_list<std::initializer_list<float>> rows) {
    const int32_t cols = rows.size() == 0 ? 0 : int32_t(rows.begin()->size());
    RowMajorMatrix m(int32_t(rows.size()), cols);
    m.SetZero();
    int32_t i = 0;
    for (const std::initializer_list<float>& row : rows) {
        TARVO_ASSERT_MSG(isize(row) == cols, "Inconsistent number of columns");
        std::copy_n(row.begin(), std::min<int64_t>(isize(row), cols), m.Data() + int64_t(i) * cols);
        ++i;
    }
    return m;
}

// The values of the tables below are single-precision numbers, written as the shortest decimals
// that convert to them exactly.
constexpr float kOneThird = 0.33333334f;
// DIRK22: 1 - 1/sqrt(2) and 1/sqrt(2).
constexpr float kDirk22Gamma = 0.29289323f;
constexpr float kDirk22Delta = 0.70710677f;
// DIRK23: (3 + sqrt(3))/6, -1/sqrt(3) and (3 - sqrt(3))/6.
constexpr float kDirk23Gamma = 0.7886751f;
constexpr float kDirk23Lower = -0.57735026f;
// The second stage's time is the sum of its matrix row, kDirk23Lower + kDirk23Gamma. The
// Runge-Kutta tables below all keep this rule up to rounding, so a changed coefficient needs its
// stage time changed too.
constexpr float kDirk23Time = 0.21132487f;
// DIRK33 (L-stable, order 3).
constexpr float kDirk33Gamma = 0.43586653f;

// Takes only the independent coefficients and derives numStages, the inverse and stageEndWeights
// from them, so these cannot disagree with the matrix. The matrix must be square with a nonzero
// diagonal; being lower triangular, it is then invertible.
TimeIntegratorParams MakeTable(int32_t numSteps, std::initializer_list<float> historyWeights, float dtScale,
                               std::initializer_list<std::initializer_list<float>> stageMatrix,
                               std::initializer_list<float> stageWeights, std::initializer_list<float> stageTimes) {
    TimeIntegratorParams p;
    p.numSteps = numSteps;
    p.historyWeights = MakeVector(historyWeights);
    p.dtScale = dtScale;
    p.stageMatrix = MakeMatrix(stageMatrix);
    p.numStages = p.stageMatrix.Rows();
    p.stageWeights = MakeVector(stageWeights);
    p.stageTimes = MakeVector(stageTimes);
    p.stageMatrixInverse = Inverse(p.stageMatrix);
    // b^T A^-1, read as (A^-1)^T b: the row-major inverse seen column-major is its transpose.
    p.stageEndWeights.Resize(p.numStages);
    // For SymplecticDIRK22 the inverse has rows (4, 0) and (-8, 4). Read column-major it is (4,
    // -8) and (0, 4), and multiplying by b = (0.5, 0.5) gives end weights -2 and 2.
    details::DenseMatVec(p.stageEndWeights.Data(),
                         details::ColMajorAccessor<const float>{p.stageMatrixInverse.Data(), p.numStages},
                         p.stageWeights.Data(), p.numStages, p.numStages);
    return p;
}

} // namespace

// The backward differentiation formulas vary the history weights and dtScale around a trivial
// one-stage matrix; the Runge-Kutta methods do the reverse, with one step and dtScale 1. In every
// table the history weights sum to one up to rounding, which PrepareFirstStageSlices relies on
// when it leaves out weight 0.
TimeIntegratorParams MakeTimeIntegratorParams(IntegrationMethod method) {
    switch (method) {
    case IntegrationMethod::BackwardEuler:
        return MakeTable(1, {1.0f}, 1.0f, {{1.0f}}, {1.0f}, {1.0f});
    case IntegrationMethod::BDF2:
        return MakeTable(2, {1.3333334f, -kOneThird}, 0.6666667f, {{1.0f}}, {1.0f}, {1.0f});
    case IntegrationMethod::BDF3:
        // The fractions are 18/11, -9/11 and 2/11, with 6/11 as the step factor.
        return MakeTable(3, {1.6363636f, -0.8181818f, 0.18181819f}, 0.54545456f, {{1.0f}}, {1.0f}, {1.0f});
    case IntegrationMethod::DIRK22:
        // The weights b repeat the last row of the matrix, so the end weights are 0 and 1 up to
        // rounding and the last stage is the end state. DIRK33 below is built the same way.
        return MakeTable(1, {1.0f}, 1.0f, {{kDirk22Gamma, 0.0f}, {kDirk22Delta, kDirk22Gamma}},
                         {kDirk22Delta, kDirk22Gamma}, {kDirk22Gamma, 1.0f});
    case IntegrationMethod::DIRK23:
        // Here b is not the last matrix row, so the end state mixes both stages, with end weights
        // of about 1.098 and 0.634.
        return MakeTable(1, {1.0f}, 1.0f, {{kDirk23Gamma, 0.0f}, {kDirk23Lower, kDirk23Gamma}}, {0.5f, 0.5f},
                         {kDirk23Gamma, kDirk23Time});
    case IntegrationMethod::DIRK33:
        return MakeTable(1, {1.0f}, 1.0f,
                         {{kDirk33Gamma, 0.0f, 0.0f},
                          {0.28206676f, kDirk33Gamma, 0.0f},
                          {1.2084967f, -0.6443633f, kDirk33Gamma}},
                         {1.2084967f, -0.6443633f, kDirk33Gamma}, {kDirk33Gamma, 0.7179333f, 1.0f});
    case IntegrationMethod::SymplecticDIRK12:
        // The single stage sits at mid-step and its end weight is 1 / 0.5 = 2, so the end state
        // extrapolates: a start of 1 and a stage of 1.5 give 2.
        return MakeTable(1, {1.0f}, 1.0f, {{0.5f}}, {1.0f}, {0.5f});
    case IntegrationMethod::SymplecticDIRK22:
        return MakeTable(1, {1.0f}, 1.0f, {{0.25f, 0.0f}, {0.5f, 0.25f}}, {0.5f, 0.5f}, {0.25f, 0.75f});
    }
    TARVO_ASSERT_MSG(false, "Time integration method (%i) not supported.", int(method));
    return {};
}

// Gives the count without building a table, so it has to match the number of matrix rows in
// MakeTimeIntegratorParams. A new method needs a case in both switches. BDF2 and BDF3 count as one
// stage because their extra states come from the history.
int32_t GetNumIntegrationStages(IntegrationMethod method) {
    switch (method) {
    case IntegrationMethod::BackwardEuler:
    case IntegrationMethod::BDF2:
    case IntegrationMethod::BDF3:
    case IntegrationMethod::SymplecticDIRK12:
        return 1;
    case IntegrationMethod::DIRK22:
    case IntegrationMethod::DIRK23:
    case IntegrationMethod::SymplecticDIRK22:
        return 2;
    case IntegrationMethod::DIRK33:
        return 3;
    }
    TARVO_ASSERT_MSG(false, "Time integration method (%i) not supported.", int(method));
    return 0;
}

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
