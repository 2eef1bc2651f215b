// The narrow phase measures again only the samples whose contact could have changed since they were
// last measured, and still gives every assembly exactly the contacts a full detection gives.

#include <gtest/gtest.h>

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

#include "utils/box_pile_poses.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_detection.h"
#include "scene/tarvo_scene_impl.h"
#include "shell/shell_sheets.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"

namespace tarvo {
namespace {

constexpr float kCube = 0.1f;
constexpr double kStep = 0.002;

using testing::ContextPtr;

using testing::RegistryOf;

RigidActorParams Cube(ShapeHandle shape, const TransformRT& pose) {
    RigidActorParams cube;
    cube.name = "cube";
    cube.shape = shape;
    cube.mass = 1.0f;
    cube.colliderType = ColliderType::Box;
    cube.contact.coulombFrictionCoefficient = 1.0f;
    cube.worldFromLocal = pose;
    return cube;
}

ShapeHandle CentredCube(Context* context, Error& error) {
    return testing::BoxSurfaceShape(context, {-0.5f * kCube, -0.5f * kCube, -0.5f * kCube}, {kCube, kCube, kCube},
                                    error);
}

// 0.1 m cubes at the poses on the ground.
Scene* CubesOnGround(Context* context, const char* name, const std::vector<TransformRT>& poses) {
    Scene* scene = testing::SceneOnGround(context, name);
    Error error;
    const ShapeHandle shape = CentredCube(context, error);
    for (const TransformRT& pose : poses) {
        scene->CreateRigidActor(Cube(shape, pose), error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// Ten cubes stacked exactly touching.
Scene* RestingStack(Context* context) {
    std::vector<TransformRT> poses(10);
    for (size_t i = 0; i < poses.size(); ++i) {
        poses[i].translation = {0.0f, 0.0f, kCube * (float(i) + 0.5f)};
    }
    return CubesOnGround(context, "stack", poses);
}

// The peers' box pile of 250 cubes (5 x 5 columns, 10 layers, random orientations), at rest in
// the air: it falls and settles.
Scene* Pile250(Context* context) {
    std::vector<TransformRT> poses;
    for (const BoxPilePose& p : BoxPilePoses(5)) {
        TransformRT& pose = poses.emplace_back();
        pose.rotation = {float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]), float(p.rotation[3])};
        pose.translation = {float(p.position[0]), float(p.position[1]), float(p.position[2])};
    }
    return CubesOnGround(context, "pile", poses);
}

// A cube sliding and turning down a 30 degree slope (a tilted ground plane) with little friction.
Scene* CubeOnSlope(Context* context) {
    Scene* scene = testing::BackwardEulerScene(context, "slope");
    Error error;
    const float angle = 30.0f * 3.14159265f / 180.0f;
    RigidActorParams slope;
    slope.name = "slope";
    slope.isStatic = true;
    slope.shape = context->CreatePlaneShape({-std::sin(angle), 0.0f, std::cos(angle)}, 0.0f, error);
    scene->CreateRigidActor(slope, error);
    const float s = std::sin(0.5f * angle);
    TransformRT pose;
    pose.rotation = {0.0f, -s, 0.0f, std::cos(0.5f * angle)};
    pose.translation = {0.5f * kCube * -std::sin(angle), 0.0f, 0.5f * kCube * std::cos(angle)};
    RigidActorParams cube = Cube(CentredCube(context, error), pose);
    cube.contact.coulombFrictionCoefficient = 0.1f;
    cube.linearVelocity = NdArray<float, 3>{-0.5f, 0.3f, 0.0f};
    cube.angularVelocity = NdArray<float, 3>{0.0f, 0.0f, 2.0f};
    scene->CreateRigidActor(cube, error);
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
// (count, sample indices in order, distances) as the full search run beside it.
TEST(IncrementalDetection, KeptCandidatesGiveTheFullSearchsContactsAtEveryAssembly) {
    struct Case {
        const char* name;
        Scene* (*make)(Context*);
        int32_t workers;
        double step = kStep;
    };
    const Case cases[] = {
        {"resting ten-cube stack", &RestingStack, 0},
        {"250-cube pile settling", &Pile250, 3},
        {"cube sliding down a slope", &CubeOnSlope, 0},
        {"cloth draping over a box", &ClothOverBox, 2, 1.0 / 240.0},
        {"rod bending over an edge", &RodOverEdge, 0, 0.005},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContextPtr context(CreateContext(c.workers));
        Scene* scene = c.make(context.get());
        const CNarrowPhaseCheck check;
        RegistryOf(scene).ctx().insert_or_assign(check);
        for (int s = 0; s < 200; ++s) {
            scene->Step(c.step);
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

} // namespace
} // namespace tarvo
