/*
 * Exercises the multistep and multistage bookkeeping on small vectors with known results. A step
 * runs PrepareFirstStageSlices, which pushes the previous slice into the history and builds the
 * step-start slice, then PrepareStageSlices for a stage's start and, once the stage solutions are
 * stored, FinalizeLastStageSlices for the end state. The history grows by at most one entry per
 * step, so the order can rise just one at a time after ClearMultiStepIntegrationData. Expected
 * combinations come from the local Increments function and are compared bit by bit. Further tests
 * cover buffer reuse, clearing of the component kinds, and the reflected and saved form.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tarvo_core/reflection/attributes.h"
#include "tarvo_core/reflection/json_form.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "ecs/tarvo_capture_attributes.h"
#include "system/tarvo_integration.h"
#include "testing/tracking_allocator.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using DispMeta = DisplacementVectorMetadata<DisplacementLayer::Default>;
using VelMeta = VelocityVectorMetadata<DisplacementLayer::Default>;
using Vec = VectorComponent<float, DispMeta>;
using Bundle = integration::VectorBundle<DispMeta>;

using testing::TrackingAllocator;

Matrix<float, -1, 1> Weights(std::vector<float> values) {
    Matrix<float, -1, 1> w(int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        w[int64_t(i)] = values[i];
    }
    return w;
}

// Resizes first, so the vector takes the length of the list whatever it had before. It works
// through the value member, for slices and plain vectors alike.
template <typename V> void Fill(V& vector, std::vector<float> values) {
    vector.value.Resize(int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        vector.value[int64_t(i)] = values[i];
    }
}

template <typename V> std::vector<float> Values(const V& vector) {
    return std::vector<float>(vector.value.Data(), vector.value.Data() + vector.value.Rows());
}

// Comparing bit patterns is stricter than float equality: 0.0f and -0.0f are equal as floats but
// differ as bits.
std::vector<uint32_t> Bits(const std::vector<float>& values) {
    std::vector<uint32_t> bits;
    for (float v : values) {
        bits.push_back(std::bit_cast<uint32_t>(v));
    }
    return bits;
}

// A vector made with a tracking allocator returns its memory there when destroyed, so the tests
// that pass one declare it ahead of the bundle or registry.
Vec MakeVec(std::vector<float> values, Allocator* allocator = nullptr) {
    Vec v(int32_t(values.size()), allocator);
    for (size_t i = 0; i < values.size(); ++i) {
        v.value[int64_t(i)] = values[i];
    }
    return v;
}

// Leaves stageWeights and finalWeights at their defaults; a test that combines stages sets them
// afterwards.
CTimeIntegratorState State(int numSteps, std::vector<float> stepStartWeights, int numStages = 1) {
    CTimeIntegratorState state;
    state.numSteps = numSteps;
    state.stepStartWeights = Weights(std::move(stepStartWeights));
    state.numStages = numStages;
    return state;
}

// p + sum_i w_i (h_i - p) with one rounding per difference and one fused step per term.
std::vector<float> Increments(const std::vector<float>& base, const std::vector<std::vector<float>>& terms,
                              const std::vector<float>& weights) {
    // Starts from base, whose own weight is implied as one minus the sum of the others: for BDF2
    // the single weight -1/3 leaves 4/3 for the base. The difference is taken against base, not
    // against the running result, so a changed order of terms alters the rounding but not the
    // formula.
    std::vector<float> out = base;
    for (size_t j = 0; j < terms.size(); ++j) {
        for (size_t e = 0; e < out.size(); ++e) {
            out[e] = std::fma(weights[j], terms[j][e] - base[e], out[e]);
        }
    }
    return out;
}

// In HistoryPushPerMethod kP is the previous state, and kA, kB and kC run from the newest history
// entry to the oldest. Other tests use them simply as distinct contents.
const std::vector<float> kP = {1.0f, -2.5f, 3.25f, 0.1f, 7.0f};
const std::vector<float> kA = {0.5f, -2.0f, 3.0f, 0.3f, 6.5f};
const std::vector<float> kB = {0.25f, -1.0f, 2.0f, 0.7f, 6.0f};
const std::vector<float> kC = {0.125f, 1.0f, 1.0f, 0.9f, 5.0f};

// A method of numSteps steps leaves exactly numSteps entries, the previous slice first. BDF2 after
// {kA, kB, kC} gives {kP, kA}: the list shrinks from three to two, although a longer history was
// there to keep.
TEST(PrepareFirstStageSlicesTest, HistoryPushPerMethod) {
    struct Case {
        const char* name;
        int numSteps;
        std::vector<float> weights;
        std::vector<std::vector<float>> history;
        std::vector<std::vector<float>> expectedHistory;
    };
    const float w43 = 4.0f / 3.0f;
    const float w13 = -1.0f / 3.0f;
    const Case cases[] = {
        {"backward Euler, empty history", 1, {1.0f}, {}, {kP}},
        {"backward Euler, two entries", 1, {1.0f}, {kA, kB}, {kP}},
        {"backward Euler, three entries", 1, {1.0f}, {kA, kB, kC}, {kP}},
        {"BDF2, one entry grows", 2, {w43, w13}, {kA}, {kP, kA}},
        {"BDF2, full history rotates", 2, {w43, w13}, {kA, kB}, {kP, kA}},
        {"BDF3, two entries grow", 3, {18.f / 11, -9.f / 11, 2.f / 11}, {kA, kB}, {kP, kA, kB}},
        {"BDF3, full history rotates", 3, {18.f / 11, -9.f / 11, 2.f / 11}, {kA, kB, kC}, {kP, kA, kB}},
        {"BDF2 after a longer history", 2, {w43, w13}, {kA, kB, kC}, {kP, kA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle bundle(int32_t(kP.size()));
        for (const auto& entry : c.history) {
            bundle.prevSteps.push_back(MakeVec(entry));
        }
        CTimeSlice<float, DispMeta, TimeStep::Previous> previous(int32_t(kP.size()));
        Fill(previous, kP);

        integration::PrepareFirstStageSlices(State(c.numSteps, c.weights), bundle, previous);

        ASSERT_EQ(bundle.prevSteps.size(), c.expectedHistory.size());
        for (size_t i = 0; i < c.expectedHistory.size(); ++i) {
            EXPECT_EQ(Values(bundle.prevSteps[i]), c.expectedHistory[i]) << "entry " << i;
        }
        // The first history entry is the base itself and contributes no difference, so it and its
        // weight are left out. BDF3 after {kA, kB} then has the terms kA and kB with the weights
        // -9/11 and 2/11.
        std::vector<std::vector<float>> terms(c.expectedHistory.begin() + 1, c.expectedHistory.end());
        std::vector<float> termWeights(c.weights.begin() + 1, c.weights.end());
        EXPECT_EQ(Bits(Values(bundle.stepStart)), Bits(Increments(kP, terms, termWeights)));
        if (c.numSteps == 1) {
            // One step means no terms, so the step-start slice must be the previous slice,
            // unchanged to the last bit.
            EXPECT_EQ(Bits(Values(bundle.stepStart)), Bits(kP));
        }
    }
}

TEST(PrepareFirstStageSlicesTest, StepStartUsesFusedIncrements) {
    // BDF2 with values where a separate multiply and add round differently from one fused step.
    const float w1 = -1.0f / 3.0f;
    const std::vector<float> p = {1.003f, 3.0f};
    const std::vector<float> h = {0.3f, 1e-8f};
    Bundle bundle(2);
    bundle.prevSteps.push_back(MakeVec(h));
    CTimeSlice<float, DispMeta, TimeStep::Previous> previous(2);
    Fill(previous, p);

    integration::PrepareFirstStageSlices(State(2, {4.0f / 3.0f, w1}), bundle, previous);

    const float d0 = h[0] - p[0];
    const float fused = std::fma(w1, d0, p[0]);
    // The volatile store forces the product to be rounded to float and keeps the compiler from
    // merging it with the addition into a fused operation, which would erase the difference under
    // test.
    const volatile float product = w1 * d0;
    const float unfused = product + p[0];
    // Checks the chosen inputs: if both ways rounded alike, the last expectation could not tell
    // them apart. Both results lie near 1.003 + 0.703 / 3 = 1.237.
    ASSERT_NE(std::bit_cast<uint32_t>(fused), std::bit_cast<uint32_t>(unfused));
    EXPECT_EQ(std::bit_cast<uint32_t>(bundle.stepStart.value[0]), std::bit_cast<uint32_t>(fused));
}

// Two history entries are what BDF2 keeps, and one stage is what State asks for by default, so
// neither list has to grow.
TEST(PrepareFirstStageSlicesTest, SteadyStateReusesBuffersWithoutAllocating) {
    TrackingAllocator allocator;
    Bundle bundle(int32_t(kP.size()));
    bundle.prevSteps.push_back(MakeVec(kA, &allocator));
    bundle.prevSteps.push_back(MakeVec(kB, &allocator));
    bundle.stages.push_back(MakeVec(kC, &allocator));
    // Buffer addresses identify the entries. Values alone could not show whether the rotation
    // moved buffers or copied into new ones.
    const float* bufferA = bundle.prevSteps[0].Data();
    const float* bufferB = bundle.prevSteps[1].Data();
    const float* stageBuffer = bundle.stages[0].Data();
    CTimeSlice<float, DispMeta, TimeStep::Previous> previous(int32_t(kP.size()));
    Fill(previous, kP);
    // Counted after the setup, which allocates through the same allocator.
    const int allocationsBefore = allocator.allocations;

    integration::PrepareFirstStageSlices(State(2, {4.0f / 3.0f, -1.0f / 3.0f}), bundle, previous);

    EXPECT_EQ(allocator.allocations, allocationsBefore);
    // The former oldest entry's buffer now holds p; the former newest moved one place back.
    EXPECT_EQ(bundle.prevSteps[0].Data(), bufferB);
    EXPECT_EQ(bundle.prevSteps[1].Data(), bufferA);
    EXPECT_EQ(Values(bundle.prevSteps[0]), kP);
    EXPECT_EQ(Values(bundle.prevSteps[1]), kA);
    // The one stage entry keeps its buffer and contents.
    EXPECT_EQ(bundle.stages[0].Data(), stageBuffer);
    EXPECT_EQ(Values(bundle.stages[0]), kC);
}

TEST(PrepareFirstStageSlicesTest, StageStoreFollowsTheStageCount) {
    // Declared first so that it outlives the bundle's stages, which give their buffers back to it.
    TrackingAllocator allocator;
    Bundle bundle(int32_t(kP.size()));
    CTimeSlice<float, DispMeta, TimeStep::Previous> previous(int32_t(kP.size()));
    Fill(previous, kP);
    bundle.stages.push_back(MakeVec(kA, &allocator));
    bundle.stages.push_back(MakeVec(kB, &allocator));
    bundle.stages.push_back(MakeVec(kC, &allocator));

    // 3 -> 2 releases the third entry back to its allocator.
    const size_t heldWithThree = allocator.outstandingBytes;
    integration::PrepareFirstStageSlices(State(1, {1.0f}, 2), bundle, previous);
    ASSERT_EQ(bundle.stages.size(), 2u);
    EXPECT_EQ(Values(bundle.stages[0]), kA);
    EXPECT_EQ(Values(bundle.stages[1]), kB);
    // With four-byte floats, three vectors of five values hold 60 bytes, and dropping the third
    // must leave 40.
    EXPECT_EQ(allocator.outstandingBytes, heldWithThree - kC.size() * sizeof(float));

    // 2 -> 3: the new entry is a copy of the previous slice.
    integration::PrepareFirstStageSlices(State(1, {1.0f}, 3), bundle, previous);
    ASSERT_EQ(bundle.stages.size(), 3u);
    EXPECT_EQ(Values(bundle.stages[1]), kB);
    EXPECT_EQ(Values(bundle.stages[2]), kP);
}

class HistoryCheckTest : public testing::LogCaptureTest {};

// With one entry stored, the condition 1 + 1 >= 3 fails. The setup differs from what a successful
// call would leave: stepStart holds kC, and two stages are requested while one is stored, so a
// partial update would be visible.
TEST_F(HistoryCheckTest, TooShortHistoryIsReportedAndChangesNothing) {
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    Bundle bundle(int32_t(kP.size()));
    bundle.prevSteps.push_back(MakeVec(kA));
    bundle.stages.push_back(MakeVec(kB));
    Fill(bundle.stepStart, kC);
    CTimeSlice<float, DispMeta, TimeStep::Previous> previous(int32_t(kP.size()));
    Fill(previous, kP);

    // BDF3 needs two earlier states.
    integration::PrepareFirstStageSlices(State(3, {18.f / 11, -9.f / 11, 2.f / 11}, 2), bundle, previous);

    ASSERT_EQ(reports.size(), 1u);
    // The text of the checked condition is part of the expectation, so rewriting the condition in
    // the helper means changing this string too.
    EXPECT_EQ(reports[0].expression, "isize(integration.prevSteps) + 1 >= intState.numSteps");
    EXPECT_EQ(reports[0].message, "Insufficient previous steps for the time integrator.");
    EXPECT_EQ(reports[0].file, "tarvo_physics/src/system/tarvo_integration");
    ASSERT_EQ(bundle.prevSteps.size(), 1u);
    EXPECT_EQ(Values(bundle.prevSteps[0]), kA);
    ASSERT_EQ(bundle.stages.size(), 1u);
    EXPECT_EQ(Values(bundle.stepStart), kC);
}

// Without recording, a failed check ends the process with SIGTRAP. EXPECT_EXIT runs the call in a
// child process, so the signal does not end the test run. The empty history makes the condition 0
// + 1 >= 2, which is false.
TEST_F(HistoryCheckTest, TooShortHistoryTrapsByDefault) {
    Bundle bundle(2);
    CTimeSlice<float, DispMeta, TimeStep::Previous> previous(2);
    EXPECT_EXIT(integration::PrepareFirstStageSlices(State(2, {4.0f / 3.0f, -1.0f / 3.0f}), bundle, previous),
                ::testing::KilledBySignal(SIGTRAP), "");
}

TEST(IntegrationHistoryTest, OrderRisesAgainAfterAClear) {
    // What the island's method choice relies on: after a clear the history holds one more entry
    // per step, so backward Euler, then BDF2, then BDF3 can run.
    Registry registry;
    const entt::entity actor = registry.create();
    auto& bundle = registry.emplace<CIntegrationDisplacementSlices>(actor, int32_t(kP.size()));
    bundle.prevSteps.push_back(MakeVec(kA));
    bundle.prevSteps.push_back(MakeVec(kB));
    integration::ClearMultiStepIntegrationData(registry, actor);

    CTimeSlice<float, DispMeta, TimeStep::Previous> previous(int32_t(kP.size()));
    const std::vector<CTimeIntegratorState> methods = [] {
        std::vector<CTimeIntegratorState> states;
        states.push_back(State(1, {1.0f}));
        states.push_back(State(2, {4.0f / 3.0f, -1.0f / 3.0f}));
        states.push_back(State(3, {18.f / 11, -9.f / 11, 2.f / 11}));
        states.push_back(State(3, {18.f / 11, -9.f / 11, 2.f / 11}));
        return states;
    }();
    const std::vector<std::vector<float>> inputs = {kP, kA, kB, kC};
    const size_t expectedSizes[] = {1, 2, 3, 3};
    // Newest first, the history runs {kP}, {kA, kP}, {kB, kA, kP}, {kC, kB, kA}. BDF2 in the
    // second step needs one entry and finds one; BDF3 in the third needs two and finds two. The
    // fourth step is the first that pushes out an old state.
    for (size_t step = 0; step < methods.size(); ++step) {
        Fill(previous, inputs[step]);
        integration::PrepareFirstStageSlices(methods[step], bundle, previous);
        ASSERT_EQ(bundle.prevSteps.size(), expectedSizes[step]);
        EXPECT_EQ(Values(bundle.prevSteps[0]), inputs[step]);
    }
    EXPECT_EQ(Values(bundle.prevSteps[1]), kB);
    EXPECT_EQ(Values(bundle.prevSteps[2]), kA);
}

// ---- stage-start and end-of-step combinations

struct CombinationCase {
    const char* name;
    // Goes into stageWeights or finalWeights, depending on which combination the test runs.
    std::vector<float> weights;
    std::vector<float> expected; // empty: computed as stepStart + sum of fused increments
};

// Holds a bundle with a step-start slice and two stages, plus a table of weight sets that both
// combinations must treat alike. The tests write to separate outputs, so the bundle serves all
// cases of the table unchanged.
class StageCombinationTest : public ::testing::Test {
protected:
    void SetUp() override {
        Fill(bundle.stepStart, stepStart);
        bundle.stages.push_back(MakeVec(stage0));
        bundle.stages.push_back(MakeVec(stage1));
    }

    // Returns the listed result for the two copying cases. Otherwise it combines as many stages as
    // there are weights, so a single weight leaves the second stage out.
    std::vector<float> Expected(const CombinationCase& c) const {
        if (!c.expected.empty()) {
            return c.expected;
        }
        const std::vector<std::vector<float>> stages = {stage0, stage1};
        return Increments(stepStart, std::vector<std::vector<float>>(stages.begin(), stages.begin() + c.weights.size()),
                          c.weights);
    }

    // stepStart + 1 * (s0 - stepStart) does not round back to s0 in the first two entries.
    const std::vector<float> stepStart = {1e8f, 0.1f, -3.0f, 2.0f, 0.0f};
    // Around 1e8 neighbouring floats are 8 apart, so 3 - 1e8 rounds to -1e8, and adding 1e8 back
    // gives 0 instead of 3. That makes a copy of the stage distinguishable from a combination with
    // weight one.
    const std::vector<float> stage0 = {3.0f, 0.30000001f, 5.0f, 2.5f, -1.0f};
    const std::vector<float> stage1 = {-1.5f, 0.2f, 4.0f, 1.0f, 8.0f};
    Bundle bundle{int32_t(5)};

    // Must stay below stepStart and stage0: members are initialised in declaration order, and the
    // table copies both. The last set starts with a weight of exactly one but has two weights, so
    // it is combined, not copied.
    const std::vector<CombinationCase> cases = {
        {"no weight copies stepStart", {}, stepStart},
        {"a single weight of exactly one copies stage 0", {1.0f}, stage0},
        {"a single weight just below one is combined", {0.9999999f}, {}},
        {"two weights", {0.5f, 0.5f}, {}},
        {"two weights, the first one", {1.0f, -0.25f}, {}},
    };
};

TEST_F(StageCombinationTest, StageStartSlice) {
    // Confirms that the data can expose a combination run in place of the copy.
    ASSERT_NE(std::fma(1.0f, stage0[0] - stepStart[0], stepStart[0]), stage0[0]);
    for (const CombinationCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTimeIntegratorState state;
        state.stageWeights = Weights(c.weights);
        CTimeSlice<float, DispMeta, TimeStep::StageStart> stageStart(int32_t(stepStart.size()));
        integration::PrepareStageSlices(state, bundle, stageStart);
        EXPECT_EQ(Bits(Values(stageStart)), Bits(Expected(c)));
    }
}

TEST_F(StageCombinationTest, EndOfStepSlice) {
    for (const CombinationCase& c : cases) {
        SCOPED_TRACE(c.name);
        CTimeIntegratorState state;
        state.finalWeights = Weights(c.weights);
        // Weights meant for the stage start must not be read here.
        state.stageWeights = Weights({0.25f});
        CTimeSlice<float, DispMeta, TimeStep::Current> current(int32_t(stepStart.size()));
        integration::FinalizeLastStageSlices(state, bundle, current);
        EXPECT_EQ(Bits(Values(current)), Bits(Expected(c)));
    }
}

// The output is not resized to fit the inputs: an empty slice stays empty, and a slice of two
// values gets the same first two values as a full-length combination.
TEST_F(StageCombinationTest, OutputLengthDecidesWhatIsWritten) {
    CTimeIntegratorState state;
    state.stageWeights = Weights({0.5f, 0.5f});
    CTimeSlice<float, DispMeta, TimeStep::StageStart> empty;
    integration::PrepareStageSlices(state, bundle, empty);
    EXPECT_EQ(empty.Size(), 0);

    CTimeSlice<float, DispMeta, TimeStep::StageStart> shorter(2);
    integration::PrepareStageSlices(state, bundle, shorter);
    const std::vector<float> full = Increments(stepStart, {stage0, stage1}, {0.5f, 0.5f});
    EXPECT_EQ(Bits(Values(shorter)), Bits(std::vector<float>(full.begin(), full.begin() + 2)));
}

TEST(StageSlicesTest, OneStepOfBackwardEulerReproducesTheStageSolution) {
    // The whole cycle for the velocity bundle: one stage, its solution stored by the post-stage
    // system, then the end-of-step state.
    CIntegrationVelocitySlices<DisplacementLayer::Default> bundle(int32_t(kP.size()));
    CTimeSlice<float, VelMeta, TimeStep::Previous> previous(int32_t(kP.size()));
    Fill(previous, kP);
    CTimeIntegratorState state = State(1, {1.0f}, 1);
    state.finalWeights = Weights({1.0f});

    integration::PrepareFirstStageSlices(state, bundle, previous);
    CTimeSlice<float, VelMeta, TimeStep::StageStart> stageStart(int32_t(kP.size()));
    // No stage weights are set, so the stage starts from the step-start slice, which for a
    // one-step method equals the previous slice.
    integration::PrepareStageSlices(state, bundle, stageStart);
    EXPECT_EQ(Bits(Values(stageStart)), Bits(kP));

    // Takes the place of the solve by putting a stage solution straight into the store. The single
    // final weight of one then copies it out bit for bit.
    Fill(bundle.stages[0], kC);
    CTimeSlice<float, VelMeta, TimeStep::Current> current(int32_t(kP.size()));
    integration::FinalizeLastStageSlices(state, bundle, current);
    EXPECT_EQ(Bits(Values(current)), Bits(kC));
}

// ---- clearing the history

TEST(ClearMultiStepIntegrationDataTest, EntityWithoutComponentsMakesNoStorage) {
    Registry registry;
    const entt::entity actor = registry.create();
    // Gives the entity a component of another type, so that it is not bare while the history types
    // checked below have no pool.
    registry.emplace<CConservativeStepBounds>(actor);
    integration::ClearMultiStepIntegrationData(registry, actor);
    // The const overload of storage returns null for a type without a pool. The non-const one
    // would create the pool and so spoil the check.
    const Registry& view = registry;
    EXPECT_EQ(view.storage<CIntegrationDisplacementSlices>(), nullptr);
    EXPECT_EQ(view.storage<CIntegrationRigidStates>(), nullptr);
    EXPECT_EQ(view.storage<CIntegrationArticulatedJointVels>(), nullptr);
    EXPECT_EQ(view.storage<CIntegrationRodPoses>(), nullptr);
    // An entity the registry does not know is ignored as well.
    registry.emplace<CIntegrationRigidStates>(actor).prevSteps.emplace_back();
    // The live actor's single history entry shows that a call for an unknown entity leaves others
    // alone.
    integration::ClearMultiStepIntegrationData(registry, entt::entity(12345));
    EXPECT_EQ(registry.get<CIntegrationRigidStates>(actor).prevSteps.size(), 1u);
}

TEST(ClearMultiStepIntegrationDataTest, SoftActorHistoriesReturnTheirBuffers) {
    TrackingAllocator allocator; // outlives the registry's components
    Registry registry;
    const entt::entity actor = registry.create();
    const entt::entity other = registry.create();
    auto& displacements = registry.emplace<CIntegrationDisplacementSlices>(actor, 5);
    auto& velocities = registry.emplace<CIntegrationVelocitySlices<DisplacementLayer::Default>>(actor, 5);
    auto& untouched = registry.emplace<CIntegrationDisplacementSlices>(other, 5);
    // Of the three bundles, the displacement history of actor alone uses the tracking allocator,
    // so the byte counts measure just that one. The bundle named untouched belongs to the other
    // entity and has to keep its entries.
    for (const auto& values : {kA, kB, kC}) {
        displacements.prevSteps.push_back(MakeVec(values, &allocator));
        velocities.prevSteps.emplace_back();
        Fill(velocities.prevSteps.back(), values);
        untouched.prevSteps.push_back(MakeVec(values));
    }
    Fill(displacements.stepStart, kP);
    displacements.stages.push_back(MakeVec(kA));
    // Remembers the array that holds the entries. Clearing destroys the entries, which takes the
    // tracked bytes from 60 to 0, but keeps this array, so later pushes up to the same capacity
    // need no new one.
    const void* historyBuffer = static_cast<const void*>(displacements.prevSteps.data());
    const size_t capacity = displacements.prevSteps.capacity();
    ASSERT_EQ(allocator.outstandingBytes, 3 * kA.size() * sizeof(float));

    integration::ClearMultiStepIntegrationData(registry, actor);

    EXPECT_TRUE(displacements.prevSteps.empty());
    EXPECT_TRUE(velocities.prevSteps.empty());
    EXPECT_EQ(allocator.outstandingBytes, 0u);
    EXPECT_EQ(static_cast<const void*>(displacements.prevSteps.data()), historyBuffer);
    EXPECT_EQ(displacements.prevSteps.capacity(), capacity);
    // stepStart and stages are rebuilt before they are read again: left as they were.
    EXPECT_EQ(Values(displacements.stepStart), kP);
    ASSERT_EQ(displacements.stages.size(), 1u);
    EXPECT_EQ(Values(displacements.stages[0]), kA);
    EXPECT_EQ(untouched.prevSteps.size(), 3u);
}

TEST(ClearMultiStepIntegrationDataTest, EveryKindOfHistoryIsEmptied) {
    Registry registry;
    const entt::entity actor = registry.create();
    // This component nests bundles inside value, so clearing has to visit each of them. The outer
    // size of 4 must remain: emptying value itself would remove the bundles along with their
    // histories.
    auto& jointVels = registry.emplace<CIntegrationArticulatedJointVels>(actor);
    jointVels.value.resize(4);
    for (auto& bundle : jointVels.value) {
        bundle.prevSteps.resize(2);
    }
    registry.emplace<CIntegrationArticulatedReducedPose>(actor).prevSteps.resize(2);
    registry.emplace<CIntegrationRigidStates>(actor).prevSteps.resize(3);
    registry.emplace<CIntegrationRigidVels>(actor).prevSteps.resize(3);
    registry.emplace<CIntegrationVelocitySlices<DisplacementLayer::Skinned>>(actor).prevSteps.resize(1);
    auto& rod = registry.emplace<CIntegrationRodPoses>(actor);
    rod.prevSteps.resize(2);
    // Gives one entry an array of its own, so clearing also has to destroy nested storage.
    rod.prevSteps[0].value.frameAxes.resize(3);

    integration::ClearMultiStepIntegrationData(registry, actor);

    ASSERT_EQ(jointVels.value.size(), 4u);
    for (const auto& bundle : jointVels.value) {
        EXPECT_TRUE(bundle.prevSteps.empty());
    }
    EXPECT_TRUE(registry.get<CIntegrationArticulatedReducedPose>(actor).prevSteps.empty());
    EXPECT_TRUE(registry.get<CIntegrationRigidStates>(actor).prevSteps.empty());
    EXPECT_TRUE(registry.get<CIntegrationRigidVels>(actor).prevSteps.empty());
    EXPECT_TRUE(registry.get<CIntegrationVelocitySlices<DisplacementLayer::Skinned>>(actor).prevSteps.empty());
    EXPECT_TRUE(rod.prevSteps.empty());
}

// ---- data and reflected form

TEST(IntegrationBundleTest, NewBundlesReserveThreeEntries) {
    CIntegrationDisplacementSlices sized(7);
    EXPECT_EQ(Values(sized.stepStart), std::vector<float>(7, 0.0f));
    EXPECT_TRUE(sized.prevSteps.empty());
    // Three matches the largest need in these tests: BDF3 keeps three history entries, and a
    // three-stage step stores three stages. Filling either list that far needs no growth.
    EXPECT_EQ(sized.prevSteps.capacity(), 3u);
    EXPECT_EQ(sized.stages.capacity(), 3u);
    CIntegrationRigidStates rigid;
    EXPECT_EQ(rigid.stepStart.value, TransformRT{});
    EXPECT_EQ(rigid.prevSteps.capacity(), 3u);
}

// Names are compared character by character, template arguments and separators included, so
// renaming a type or joining nested names differently fails here. Each component type must also
// carry the CaptureState attribute.
TEST(IntegrationBundleTest, ReflectedNamesAndCapture) {
    struct Case {
        const RIdidive::TypeInfo& info;
        const char* name;
    };
    const Case cases[] = {
        {RIdidiveTypeTraits<CIntegrationDisplacementSlices>::GetTypeInfo(), "tarvo::CIntegrationDisplacementSlices"},
        {RIdidiveTypeTraits<CIntegrationVelocitySlices<DisplacementLayer::Skinned>>::GetTypeInfo(),
         "tarvo::CIntegrationVelocitySlices<tarvo::DisplacementLayer::Skinned>"},
        {RIdidiveTypeTraits<CIntegrationRigidStates>::GetTypeInfo(), "tarvo::CIntegrationRigidStates"},
        {RIdidiveTypeTraits<CIntegrationRigidVels>::GetTypeInfo(), "tarvo::CIntegrationRigidVels"},
        {RIdidiveTypeTraits<CIntegrationArticulatedReducedPose>::GetTypeInfo(),
         "tarvo::CIntegrationArticulatedReducedPose"},
        {RIdidiveTypeTraits<CIntegrationArticulatedJointVels>::GetTypeInfo(),
         "tarvo::CIntegrationArticulatedJointVels"},
        {RIdidiveTypeTraits<CIntegrationRodPoses>::GetTypeInfo(), "tarvo::CIntegrationRodPoses"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.info._nameWithNamespace, c.name);
        EXPECT_NE(c.info.GetAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>()), nullptr) << c.name;
    }
    EXPECT_STREQ(RIdidiveTypeTraits<IntegrationBundle<DisplacementVector<DisplacementLayer::Default>>>::GetTypeInfo()
                     ._nameWithNamespace,
                 "tarvo::IntegrationBundle<tarvo::VectorComponent<float,tarvo::DisplacementVectorMetadata<"
                 "tarvo::DisplacementLayer::Default>>>");
}

// Checks both directions: the saved text names the history but neither stepStart nor stages, and
// loading that text restores the history into a bundle that had none.
TEST(IntegrationBundleTest, OnlyTheHistoryIsSerialised) {
    CIntegrationVelocitySlices<DisplacementLayer::Default> bundle(2);
    Fill(bundle.stepStart, {1.0f, 2.0f});
    bundle.prevSteps.push_back(VelocityVector<DisplacementLayer::Default>(2));
    Fill(bundle.prevSteps[0], {3.0f, 4.0f});
    bundle.stages.push_back(VelocityVector<DisplacementLayer::Default>(2));
    const auto& info = RIdidiveTypeTraits<CIntegrationVelocitySlices<DisplacementLayer::Default>>::GetTypeInfo();

    const std::string json = RIdidive::detail::SaveToJsonString(&bundle, info, false);
    EXPECT_EQ(json.find("stepStart"), std::string::npos) << json;
    EXPECT_EQ(json.find("stages"), std::string::npos) << json;
    EXPECT_NE(json.find("prevSteps"), std::string::npos) << json;

    CIntegrationVelocitySlices<DisplacementLayer::Default> restored(2);
    // The nines occur neither in the saved bundle nor among the zero defaults, so a load that
    // wrote to stepStart would be noticed.
    Fill(restored.stepStart, {9.0f, 9.0f});
    int issues = 0;
    RIdidive::detail::LoadFromJsonString(&restored, info, json, RIdidive::DeserializeFlags{}, issues);
    // Fields absent from the text must not count as problems when loading.
    EXPECT_EQ(issues, 0);
    ASSERT_EQ(restored.prevSteps.size(), 1u);
    EXPECT_EQ(Values(restored.prevSteps[0]), (std::vector<float>{3.0f, 4.0f}));
    EXPECT_EQ(Values(restored.stepStart), (std::vector<float>{9.0f, 9.0f}));
}

} // namespace
} // namespace tarvo
