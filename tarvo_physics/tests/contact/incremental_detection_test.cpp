// The narrow phase measures again only the samples whose contact could have changed since they were
// last measured, and still gives every assembly exactly the contacts a full detection gives.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "contact/tarvo_contact_detection.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

constexpr double kStep = 0.002;

using testing::ContextPtr;
using testing::CubeOnSlope;
using testing::Pile250;
using testing::RegistryOf;
using testing::RestingStack;

// The measured samples a step over `steps` steps.
double SampleEvaluationsPerStep(Scene* scene, int steps) {
    int64_t sum = 0;
    for (int s = 0; s < steps; ++s) {
        scene->Step(kStep);
        sum += scene->GetSolverStats().narrowPhaseSampleEvaluations;
    }
    return double(sum) / double(steps);
}

TEST(IncrementalDetection, TheRestingStackMeasuresAFifthOfTheSamplesAFullSearchMeasures) {
    double perStep[2] = {};
    for (const bool keep : {false, true}) {
        ContextPtr context(CreateContext(0));
        Scene* scene = RestingStack(context.get());
        RegistryOf(scene).ctx().get<CNarrowPhaseSettings>().keepCandidates = keep;
        // Settled first: the count is the resting stack's.
        SampleEvaluationsPerStep(scene, 100);
        perStep[keep ? 1 : 0] = SampleEvaluationsPerStep(scene, 200);
    }
    std::printf("resting stack: %.1f samples measured a step by full searches, %.1f from kept candidates\n",
                perStep[0], perStep[1]);
    EXPECT_GT(perStep[0], 0.0);
    EXPECT_LE(5.0 * perStep[1], perStep[0]);
}

// At every assembly of 200 steps, each pass that takes kept candidates gives the same contacts
// (count, sample indices in order, distances) as the full search run beside it.
TEST(IncrementalDetection, KeptCandidatesGiveTheFullSearchsContactsAtEveryAssembly) {
    struct Case {
        const char* name;
        Scene* (*make)(Context*);
        int32_t workers;
    };
    const Case cases[] = {
        {"resting ten-cube stack", &RestingStack, 0},
        {"250-cube pile settling", &Pile250, 3},
        {"cube sliding down a slope", &CubeOnSlope, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextPtr context(CreateContext(c.workers));
        Scene* scene = c.make(context.get());
        const CNarrowPhaseCheck check;
        RegistryOf(scene).ctx().insert_or_assign(check);
        for (int s = 0; s < 200; ++s) {
            scene->Step(kStep);
        }
        const NarrowPhaseComparison& compared = *check.comparison;
        std::printf("%s: %lld pairs compared, %lld contacts, largest distance difference %.3g m\n", c.name,
                    static_cast<long long>(compared.comparisons), static_cast<long long>(compared.contacts),
                    compared.maxDistanceDifference);
        EXPECT_GT(compared.comparisons, 200) << "the check ran";
        EXPECT_GT(compared.contacts, 0) << "there were contacts to compare";
        EXPECT_EQ(compared.mismatches, 0) << compared.firstMismatch;
        EXPECT_LE(compared.maxDistanceDifference, 1e-6);
    }
}

} // namespace
} // namespace tarvo
