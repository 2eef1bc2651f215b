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
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_detection.h"
#include "scene/tarvo_scene_impl.h"
#include "shell/shell_sheets.h"
#include "testing/box_contact_scenes.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"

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

// Two pairs of cubes thrown head-on at 20 m/s over the ground, box and mesh colliders: each pair
// would pass whole between two passes, so only the sweep in the other's frame keeps it listed.
Scene* CubesThrownHeadOn(Context* context) {
    Scene* scene = testing::SceneOnGround(context, "head-on");
    Error error;
    const ShapeHandle shape = testing::CentredCube(context, error);
    for (const ColliderType collider : {ColliderType::Box, ColliderType::Mesh}) {
        const float y = collider == ColliderType::Box ? -0.5f : 0.5f;
        for (const float side : {-1.0f, 1.0f}) {
            TransformRT pose;
            pose.translation = {0.1f * side, y, 0.05f};
            RigidActorParams cube = testing::ContactCube(shape, pose);
            cube.colliderType = collider;
            cube.linearVelocity = {-20.0f * side, 0.0f, 0.0f};
            scene->CreateRigidActor(cube, error);
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// A 1 m cloth of 21 x 21 nodes dropped flat from 0.1 m above a static 0.5 m box: it drapes over
// the top, slides on its rim and hangs down the sides (its samples move in its own frame).
Scene* ClothOverBox(Context* context) {
    Scene* scene = testing::SceneOverBox(context, "cloth", {-0.25f, -0.25f, 0.0f}, {0.5f, 0.5f, 0.5f});
    Error error;
    const experimental::ShellActorParams params =
        testing::DrapeSheetParams(context, testing::MakeSquareSheet(21, 1.0f, 0.6f), error);
    experimental::CreateShellActor(scene, params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// A 1 m rod of 51 nodes (two samples a segment) across a 0.2 m wide box, laid on the near edge of
// its top and rising 4 cm over the far one: it tips over the edge onto the top, its raised part
// coming down from outside the narrow phase's reach, and bends over both edges.
Scene* RodOverEdge(Context* context) {
    Scene* scene = testing::SceneOverBox(context, "rod", {-0.1f, -0.5f, 0.0f}, {0.2f, 1.0f, 1.0f});
    Error error;
    std::vector<NdArray<float, 3>> line;
    for (int i = 0; i < 51; ++i) {
        const float x = -0.5f + float(i) / 50.0f;
        line.push_back({x, 0.0f, 1.0005f + 0.2f * (x + 0.1f)});
    }
    experimental::RodActorParams params;
    params.name = "rod";
    params.shape = experimental::CreatePolylineShape(context, Span<const NdArray<float, 3>>(line.data(), line.size()),
                                                     Span<const NdArray<float, 3>>(), false, error);
    params.material = testing::DrapeRodMaterial();
    params.segmentElementType = SegmentElementType::P1Q2;
    params.hasGravity = true;
    experimental::CreateRodActor(scene, params, error);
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
        double step = kStep;
    };
    // The deformable rows keep no pair sets (a deformable actor tests every pass): bodies 0.
    const Case cases[] = {
        {"resting ten-cube stack", &RestingStack, 0, 10, true},
        {"250-cube pile settling", &Pile250, 3, 250, false},
        {"cube sliding down a slope", &CubeOnSlope, 0, 1, true},
        {"cubes thrown at the ground and at each other", &FastCubes, 0, 3, false},
        {"cubes thrown head-on past each other's places", &CubesThrownHeadOn, 3, 4, false},
        {"cloth draping over a box", &ClothOverBox, 2, 0, false, 1.0 / 240.0},
        {"rod bending over an edge", &RodOverEdge, 0, 0, false, 0.005},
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
            scene->Step(c.step);
            // A new body's first bounds are widened by three of its diagonals: the pile's lists
            // then exceed their pair limit and are tested every pass.
            if (s > 0) {
                mostRebuilds = std::max(mostRebuilds, scene->GetSolverStats().potentialListRebuilds);
                rebuilds += scene->GetSolverStats().potentialListRebuilds;
            }
        }
        if (c.bodies > 0) {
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
        }
        const NarrowPhaseComparison& compared = *check.comparison;
        std::printf("%s: %lld pairs compared, %lld contacts, largest distance difference %.3g m, normal %.3g\n",
                    c.name, static_cast<long long>(compared.comparisons), static_cast<long long>(compared.contacts),
                    compared.maxDistanceDifference, compared.maxNormalDifference);
        EXPECT_GT(compared.comparisons, 200) << "the check ran";
        EXPECT_GT(compared.contacts, 0) << "there were contacts to compare";
        EXPECT_EQ(compared.mismatches, 0) << compared.firstMismatch;
        EXPECT_LE(compared.maxDistanceDifference, 1e-6);
        EXPECT_LE(compared.maxNormalDifference, 1e-6);
    }
}

// Kept candidates change nothing a step computes: the samples of a draped cloth and of a rod
// bent over an edge end where they end with every pass searching in full, bit for bit, on one
// thread or four.
TEST(IncrementalDetection, DeformableSamplesEndWhereFullSearchesTakeThemBitForBit) {
    struct Case {
        const char* name;
        Scene* (*make)(Context*);
        double step;
    };
    const Case cases[] = {
        {"cloth draping over a box", &ClothOverBox, 1.0 / 240.0},
        {"rod bending over an edge", &RodOverEdge, 0.005},
    };
    struct Run {
        bool keep;
        int32_t workers;
    };
    const Run runs[] = {{false, 0}, {true, 0}, {true, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<NdArray<float, 3>> ends[3];
        double evaluations[3] = {};
        for (size_t k = 0; k < 3; ++k) {
            ContextPtr context(CreateContext(runs[k].workers));
            Scene* scene = c.make(context.get());
            auto& registry = RegistryOf(scene);
            registry.ctx().get<CNarrowPhaseSettings>().keepCandidates = runs[k].keep;
            for (int s = 0; s < 150; ++s) {
                scene->Step(c.step);
                evaluations[k] += double(scene->GetSolverStats().narrowPhaseSampleEvaluations) / 150.0;
            }
            for (const entt::entity e : registry.view<CContactSamples<TimeStep::Current>>()) {
                const auto& samples = registry.get<CContactSamples<TimeStep::Current>>(e);
                if (!registry.all_of<TagRigidActor>(e)) {
                    ends[k].insert(ends[k].end(), samples.positions.begin(), samples.positions.end());
                }
            }
        }
        std::printf("%s: %.1f samples measured a step by full searches, %.1f from kept candidates\n", c.name,
                    evaluations[0], evaluations[1]);
        ASSERT_FALSE(ends[0].empty());
        for (size_t k = 1; k < 3; ++k) {
            SCOPED_TRACE(runs[k].workers);
            ASSERT_EQ(ends[0].size(), ends[k].size());
            EXPECT_EQ(std::memcmp(ends[0].data(), ends[k].data(), ends[0].size() * sizeof(ends[0][0])), 0);
            EXPECT_EQ(evaluations[k], evaluations[1]);
        }
        EXPECT_LT(evaluations[1], evaluations[0]);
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
