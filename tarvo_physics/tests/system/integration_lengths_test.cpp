/*
 * Feeds the stage helpers bundles with unequal vector lengths and checks which mismatches are
 * reported and which are accepted. Each test walks a table of cases: it builds a bundle from the
 * listed sizes, copies the contents, makes the call and compares them again.
 * PrepareFirstStageSlices has a table of its own; PrepareStageSlices and FinalizeLastStageSlices
 * share one, with the same expectations for both. Assertions are recorded, so a reported call
 * returns and its effects can be inspected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "system/tarvo_integration.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

// The stage helpers against slices, history entries, stages and weights of lengths that do not
// fit together, as a capture restored into an actor whose size changed gives them: every mismatch
// is reported before anything is read or written (AddressSanitizer sees no access past a buffer),
// and a report that returns leaves every vector as it was.

namespace tarvo {
namespace {

using DispMeta = DisplacementVectorMetadata<DisplacementLayer::Default>;
using Vec = VectorComponent<float, DispMeta>;
using Bundle = integration::VectorBundle<DispMeta>;

constexpr int32_t kSize = 5;

// A vector of the given length whose values tell its origin apart from every other's.
template <typename V = Vec> V Filled(int32_t size, float origin) {
    V v(size);
    for (int32_t i = 0; i < size; ++i) {
        // Eighths are exact in binary, so an origin of 10 gives 10, 10.125, 10.25 without
        // rounding. The origins used within a test lie far enough apart that the value ranges do
        // not overlap.
        v.value[i] = origin + 0.125f * float(i);
    }
    return v;
}

std::vector<float> Values(const Vec& v) {
    return std::vector<float>(v.Data(), v.Data() + v.Size());
}

// Keeps one inner list per entry, so a changed number of entries shows up as well as a changed
// value.
std::vector<std::vector<float>> Values(const DynamicArray<Vec>& entries) {
    std::vector<std::vector<float>> out;
    for (const Vec& v : entries) {
        out.push_back(Values(v));
    }
    return out;
}

Matrix<float, -1, 1> Weights(const std::vector<float>& values) {
    Matrix<float, -1, 1> w(int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        w[int64_t(i)] = values[i];
    }
    return w;
}

// Every vector of a bundle, to compare before and after.
struct BundleValues {
    std::vector<float> stepStart;
    std::vector<std::vector<float>> history;
    std::vector<std::vector<float>> stages;
    friend bool operator==(const BundleValues&, const BundleValues&) = default;
};

// The result has to be a deep copy, because the helpers write into the bundle's own buffers.
BundleValues ValuesOf(const Bundle& bundle) {
    return {Values(bundle.stepStart), Values(bundle.prevSteps), Values(bundle.stages)};
}

class IntegrationLengthsTest : public testing::LogCaptureTest {};

// The step-start slice sets the length needed. The previous slice and the numSteps - 1 history
// entries that are read must be at least as long, and there must be numSteps weights. BDF2
// therefore needs one entry of five values and two weights.
TEST_F(IntegrationLengthsTest, FirstStagePreparationChecksEveryLengthFirst) {
    struct Case {
        const char* name;
        int32_t numSteps;
        std::vector<float> stepStartWeights;
        int32_t previousSize;
        // Lengths from the newest entry to the oldest.
        std::vector<int32_t> historySizes;
        const char* message; // null: accepted
    };
    const float w43 = 4.0f / 3.0f;
    const float w13 = -1.0f / 3.0f;
    const Case cases[] = {
        {"shorter previous slice", 1, {1.0f}, 3, {}, "The previous slice is shorter than the step-start slice."},
        {"shorter newest history entry (BDF2)",
         2,
         {w43, w13},
         kSize,
         {3},
         "A history entry is shorter than the step-start slice."},
        {"shorter second history entry (BDF3)",
         3,
         {18.f / 11, -9.f / 11, 2.f / 11},
         kSize,
         {kSize, 2},
         "A history entry is shorter than the step-start slice."},
        {"fewer step-start weights than steps",
         2,
         {1.0f},
         kSize,
         {kSize},
         "Fewer step-start weights than steps of the time integrator."},
        {"no step-start weights for BDF2",
         2,
         {},
         kSize,
         {kSize},
         "Fewer step-start weights than steps of the time integrator."},
        // The oldest entry is recycled for the newest state, never read: it may differ.
        {"shorter entry beyond the method's reach", 2, {w43, w13}, kSize, {kSize, 2}, nullptr},
        {"longer previous slice", 1, {1.0f}, kSize + 2, {kSize + 2}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Recording is requested anew for each case, which then expects one report or none.
        const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
        Bundle bundle(kSize);
        bundle.stepStart = Filled(kSize, 100.0f);
        for (size_t i = 0; i < c.historySizes.size(); ++i) {
            bundle.prevSteps.push_back(Filled(c.historySizes[i], 10.0f * float(i + 1)));
        }
        // One stage is stored while numStages asks for two: an accepted call has to add one, and a
        // rejected call that had already added it would be noticed.
        bundle.stages.push_back(Filled(kSize, 200.0f));
        const auto previous = Filled<CTimeSlice<float, DispMeta, TimeStep::Previous>>(c.previousSize, 1.0f);
        CTimeIntegratorState state;
        state.numSteps = c.numSteps;
        state.stepStartWeights = Weights(c.stepStartWeights);
        state.numStages = 2;
        const BundleValues before = ValuesOf(bundle);

        integration::PrepareFirstStageSlices(state, bundle, previous);

        if (c.message == nullptr) {
            EXPECT_TRUE(reports.empty());
            ASSERT_FALSE(bundle.prevSteps.empty());
            // With seven values in the previous slice, all seven are kept, although the step-start
            // slice has five.
            EXPECT_EQ(Values(bundle.prevSteps[0]), Values(previous)) << "the newest entry holds the whole slice";
            EXPECT_EQ(bundle.stages.size(), 2u);
            continue;
        }
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, c.message);
        EXPECT_EQ(reports[0].file, "tarvo_physics/src/system/tarvo_integration");
        EXPECT_EQ(ValuesOf(bundle), before);
    }
}

// Here the output's length sets how much is needed from each weighted stage and, when terms are
// combined, from the step-start slice. An output of two values is therefore fine with longer
// inputs; its first value becomes 100 + 0.5 * (10 - 100) + 0.5 * (20 - 100) = 15.
TEST_F(IntegrationLengthsTest, StageCombinationsCheckEveryLengthFirst) {
    struct Case {
        const char* name;
        std::vector<float> weights;
        int32_t stepStartSize;
        std::vector<int32_t> stageSizes;
        int32_t outputSize;
        const char* message; // null: accepted
    };
    const Case cases[] = {
        {"more weights than stages", {0.5f, 0.5f}, kSize, {kSize}, kSize, "More stage weights than stages."},
        {"a weight and no stage", {1.0f}, kSize, {}, kSize, "More stage weights than stages."},
        {"a shorter stage",
         {0.5f, 0.5f},
         kSize,
         {kSize, 3},
         kSize,
         "A stage is shorter than the slice it is combined into."},
        {"a shorter stage copied whole",
         {1.0f},
         kSize,
         {3},
         kSize,
         "A stage is shorter than the slice it is combined into."},
        {"a shorter step-start slice",
         {0.5f, 0.5f},
         3,
         {kSize, kSize},
         kSize,
         "The step-start slice is shorter than the slice it is combined into."},
        {"no weight and a shorter step-start slice",
         {},
         3,
         {},
         kSize,
         "The step-start slice is shorter than the slice it is combined into."},
        // A single weight of one copies its stage: the step-start slice is not read.
        {"a copy ignores the step-start slice", {1.0f}, 0, {kSize}, kSize, nullptr},
        {"a shorter output", {0.5f, 0.5f}, kSize, {kSize, kSize}, 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bundle bundle(c.stepStartSize);
        bundle.stepStart = Filled(c.stepStartSize, 100.0f);
        for (size_t j = 0; j < c.stageSizes.size(); ++j) {
            bundle.stages.push_back(Filled(c.stageSizes[j], 10.0f * float(j + 1)));
        }
        CTimeIntegratorState state;
        state.stageWeights = Weights(c.weights);
        state.finalWeights = Weights(c.weights);
        // Form 0 combines stageWeights into the stage start, form 1 combines finalWeights into the
        // end-of-step slice. Both fields hold the same weights, so one expected message serves
        // both.
        for (int form = 0; form < 2; ++form) {
            const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
            CTimeSlice<float, DispMeta, TimeStep::Current> output = Filled<decltype(output)>(c.outputSize, -7.0f);
            // Filled exactly like output, so the copy taken from output is the reference for
            // either form.
            CTimeSlice<float, DispMeta, TimeStep::StageStart> stageStart =
                Filled<decltype(stageStart)>(c.outputSize, -7.0f);
            const std::vector<float> before = Values(output);
            if (form == 0) {
                integration::PrepareStageSlices(state, bundle, stageStart);
            } else {
                integration::FinalizeLastStageSlices(state, bundle, output);
            }
            // The cast gives both branches a common base type, so one variable can hold either
            // result.
            const std::vector<float> after = Values(form == 0 ? static_cast<const Vec&>(stageStart) : output);
            if (c.message == nullptr) {
                EXPECT_TRUE(reports.empty()) << "form " << form;
                // An accepted call must overwrite the -7 fill; unchanged values would mean that it
                // returned early without a report.
                EXPECT_NE(after, before) << "form " << form;
                continue;
            }
            ASSERT_EQ(reports.size(), 1u) << "form " << form;
            EXPECT_EQ(reports[0].message, c.message);
            EXPECT_EQ(after, before) << "form " << form;
        }
    }
}

} // namespace
} // namespace tarvo
