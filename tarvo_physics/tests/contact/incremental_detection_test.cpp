// The narrow phase measures again only the samples whose contact could have changed since they were
// last measured, and still gives every assembly exactly the contacts a full detection gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact_broad_phase.h"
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

// Bodies that close faster than a pair set reaches in one step (2 cm a step against 1 cm): a
// cube thrown down at the ground, and two cubes sliding at each other on it.
Scene* FastCubes(Context* context) {
    Scene* scene = testing::SceneOnGround(context, "fast");
    Error error;
    const ShapeHandle shape = testing::CentredCube(context, error);
    struct Thrown {
        NdArray<float, 3> at;
        NdArray<float, 3> velocity;
    };
    const Thrown thrown[] = {
        {{0.0f, 0.0f, 0.3f}, {0.0f, 0.0f, -10.0f}},
        {{0.5f, 0.0f, 0.05f}, {5.0f, 0.0f, 0.0f}},
        {{0.8f, 0.0f, 0.05f}, {-5.0f, 0.0f, 0.0f}},
    };
    for (const Thrown& t : thrown) {
        TransformRT pose;
        pose.translation = t.at;
        RigidActorParams cube = testing::ContactCube(shape, pose);
        cube.linearVelocity = t.velocity;
        scene->CreateRigidActor(cube, error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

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
// (count, sample indices in order, distances) as the full search run beside it, and each pass
// that keeps a pair set holds every pair the per-pass test of the current volumes keeps and finds
// no contact on a pair that test leaves out.
TEST(IncrementalDetection, KeptCandidatesAndPairSetsGiveTheFullSearchsContactsAtEveryAssembly) {
    struct Case {
        const char* name;
        Scene* (*make)(Context*);
        int32_t workers;
        int64_t bodies;
        bool steady;
    };
    const Case cases[] = {
        {"resting ten-cube stack", &RestingStack, 0, 10, true},
        {"250-cube pile settling", &Pile250, 3, 250, false},
        {"cube sliding down a slope", &CubeOnSlope, 0, 1, true},
        {"cubes thrown at the ground and at each other", &FastCubes, 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextPtr context(CreateContext(c.workers));
        Scene* scene = c.make(context.get());
        const CNarrowPhaseCheck check;
        RegistryOf(scene).ctx().insert_or_assign(check);
        const CPairSetCheck pairCheck;
        RegistryOf(scene).ctx().insert_or_assign(pairCheck);
        int64_t mostRebuilds = 0;
        int64_t rebuilds = 0;
        for (int s = 0; s < 200; ++s) {
            scene->Step(kStep);
            // A new body's first bounds are widened by three of its diagonals: the pile's lists
            // then exceed their pair limit and are tested every pass.
            if (s > 0) {
                mostRebuilds = std::max(mostRebuilds, scene->GetSolverStats().potentialListRebuilds);
                rebuilds += scene->GetSolverStats().potentialListRebuilds;
            }
        }
        // Each body's two lists (static and moving colliders) are filled once after the broad phase
        // and then kept by every assembly of the step's stage, as long as no two bodies can have
        // closed by the sets' reach: the settling pile's impacts fill them again within a stage.
        EXPECT_GT(rebuilds, 0);
        EXPECT_LE(rebuilds, 2 * c.bodies * 199);
        if (c.steady) {
            EXPECT_LE(mostRebuilds, 2 * c.bodies);
        }
        const PairSetComparison& pairs = *pairCheck.comparison;
        std::printf("%s: %lld passes took pair sets, %lld pairs, %lld beyond the per-pass test, %.1f lists filled "
                    "a step, at most %lld\n",
                    c.name, static_cast<long long>(pairs.passes), static_cast<long long>(pairs.pairs),
                    static_cast<long long>(pairs.extraPairs), double(rebuilds) / 199.0,
                    static_cast<long long>(mostRebuilds));
        EXPECT_GT(pairs.passes, 200) << "the pair check ran";
        EXPECT_EQ(pairs.mismatches, 0) << pairs.firstMismatch;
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

// Every body's pose, as its bytes, in the registry's order.
std::vector<TransformRT> Poses(Scene* scene) {
    std::vector<TransformRT> poses;
    auto& registry = RegistryOf(scene);
    for (const entt::entity e : registry.view<CRootTransform>()) {
        poses.push_back(registry.get<CRootTransform>(e).worldFromLocal);
    }
    return poses;
}

// Per step the lists filled, and the colliders the pair limits left out.
struct PairRun {
    std::vector<TransformRT> poses;
    std::vector<int32_t> dropped;
    int64_t rebuilds = 0;
};

PairRun RunPairs(Scene* (*make)(Context*), int32_t workers, bool reuse, int32_t pairLimit, int steps) {
    ContextPtr context(CreateContext(workers));
    Scene* scene = make(context.get());
    auto& registry = RegistryOf(scene);
    registry.ctx().get<CPairSetSettings>().keepPairSets = reuse;
    for (const entt::entity e : registry.view<ContactParams>()) {
        registry.get<ContactParams>(e).maxContactPairs = pairLimit;
    }
    PairRun run;
    for (int s = 0; s < steps; ++s) {
        scene->Step(kStep);
        run.dropped.push_back(scene->GetSolverStats().droppedContactPairs);
        run.rebuilds += scene->GetSolverStats().potentialListRebuilds;
    }
    run.poses = Poses(scene);
    return run;
}

// Pair sets kept through the passes, or the current volumes tested at every pass: the same
// trajectories bit for bit, and the same colliders left out where a pair limit picks the nearest
// (a limit the stacked cubes exceed: those lists are tested every pass, as before).
TEST(IncrementalDetection, PairSetsGiveThePerPassTestsTrajectoriesBitForBit) {
    struct Case {
        const char* name;
        Scene* (*make)(Context*);
        int32_t workers;
        int32_t pairLimit;
        int steps;
        bool limited;
    };
    const Case cases[] = {
        {"resting ten-cube stack", &RestingStack, 0, 64, 200, false},
        {"250-cube pile settling", &Pile250, 3, 64, 120, false},
        {"ten-cube stack, one pair a cube", &RestingStack, 0, 1, 200, true},
        {"cube sliding down a slope", &CubeOnSlope, 0, 64, 200, false},
        {"cubes thrown at the ground and at each other", &FastCubes, 0, 64, 200, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PairRun perPass = RunPairs(c.make, c.workers, false, c.pairLimit, c.steps);
        const PairRun kept = RunPairs(c.make, c.workers, true, c.pairLimit, c.steps);
        std::printf("%s: %.1f lists filled a step tested every pass, %.1f with pair sets kept\n", c.name,
                    double(perPass.rebuilds) / c.steps, double(kept.rebuilds) / c.steps);
        ASSERT_EQ(perPass.poses.size(), kept.poses.size());
        ASSERT_FALSE(kept.poses.empty());
        EXPECT_EQ(std::memcmp(perPass.poses.data(), kept.poses.data(), kept.poses.size() * sizeof(TransformRT)), 0);
        EXPECT_EQ(perPass.dropped, kept.dropped);
        EXPECT_LE(kept.rebuilds, perPass.rebuilds);
        if (c.limited) {
            EXPECT_GT(*std::max_element(kept.dropped.begin(), kept.dropped.end()), 0) << "the limit left colliders out";
        } else {
            EXPECT_LT(2 * kept.rebuilds, perPass.rebuilds);
        }
    }
}

} // namespace
} // namespace tarvo
