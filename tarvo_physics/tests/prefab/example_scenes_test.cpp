#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/log_capture.h"

#include "testing/context_fixtures.h"

// The example workspaces under examples/ as a newcomer opens them: each file loads with its
// references and shapes, instances into a scene, and runs 200 steps of 1/60 s with no Error line,
// no diverged solve and its bodies where the example says they go.

namespace tarvo {
namespace {

struct Example {
    const char* file;
    // Every dynamic body's placement ends above this height.
    float lowestZ;
    // Some dynamic body travels at least this far; a held robot moves its tip less than heldTip.
    float minTravel;
    float heldTip;
};

std::string ExamplesDir() { return TARVO_EXAMPLES_DIR; }

NdArray<float, 3> Position(Actor* actor) { return actor->GetRootTransform().translation; }

// The last link's origin of an articulated actor.
NdArray<float, 3> TipOf(Actor* actor) {
    Error error;
    std::vector<TransformRT> links(actor->GetNestedLinkActors(error).size());
    actor->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return links.empty() ? NdArray<float, 3>{} : links.back().translation;
}

float Distance(const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
    return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

class ExampleScenesTest : public testing::LogCaptureTest, public ::testing::WithParamInterface<Example> {};

TEST_P(ExampleScenesTest, LoadsAndRunsTwoHundredSteps) {
    const Example& example = GetParam();
    const std::string path = ExamplesDir() + "/" + example.file;
    const std::string root = path.substr(0, path.rfind('/'));
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = context->CreateScene("example");
    Error error;
    prefab::ScenePrefab document = prefab::LoadFromFile(path, root, context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    prefab::AddToSceneResult added = prefab::AddToScene(document, scene, prefab::PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_FALSE(added.actors.empty());

    std::vector<Actor*> dynamic;
    std::vector<NdArray<float, 3>> start;
    std::vector<NdArray<float, 3>> tips;
    for (Actor* actor : added.actors) {
        if (!actor->IsStatic()) {
            dynamic.push_back(actor);
            start.push_back(Position(actor));
            tips.push_back(actor->GetType() == ActorType::Articulated ? TipOf(actor) : NdArray<float, 3>{});
        }
    }
    ASSERT_FALSE(dynamic.empty());
    for (int step = 0; step < 200; ++step) {
        scene->Step(1.0 / 60.0);
        ASSERT_LT(scene->GetSolverStats().worstConvergenceStatus, 3) << "diverged in step " << step;
    }
    EXPECT_TRUE(Texts(LogChannel::Error).empty()) << Texts(LogChannel::Error).front();

    float travel = 0.0f;
    for (size_t i = 0; i < dynamic.size(); ++i) {
        const NdArray<float, 3> now = Position(dynamic[i]);
        ASSERT_TRUE(std::isfinite(now[0]) && std::isfinite(now[1]) && std::isfinite(now[2])) << dynamic[i]->GetName();
        EXPECT_GT(now[2], example.lowestZ) << dynamic[i]->GetName() << " fell below its example's floor";
        travel = std::max(travel, Distance(now, start[i]));
        if (dynamic[i]->GetType() == ActorType::Articulated) {
            EXPECT_LT(Distance(TipOf(dynamic[i]), tips[i]), example.heldTip) << "the robot did not hold its pose";
        }
    }
    EXPECT_GE(travel, example.minTravel) << "nothing in the example moved";
}

// The studio's live run steps by the time each step took, from 1 ms up to 10 ms on a machine too
// busy to keep up: over 2 s of such steps, ragged and coarse, the robot arm still holds its pose.
TEST(ExampleScenes, TheArmHoldsThroughTheLiveRunsUnevenSteps) {
    const std::string path = ExamplesDir() + "/robot_arm/robot_arm.tarvo_prefab";
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = context->CreateScene("arm");
    Error error;
    prefab::ScenePrefab document = prefab::LoadFromFile(path, path.substr(0, path.rfind('/')), context.get(), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    prefab::AddToSceneResult added = prefab::AddToScene(document, scene, prefab::PrefabParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Actor* arm = nullptr;
    for (Actor* actor : added.actors) {
        arm = actor->GetType() == ActorType::Articulated ? actor : arm;
    }
    ASSERT_NE(arm, nullptr);
    const NdArray<float, 3> tip = TipOf(arm);
    const double steps[] = {0.01, 0.001, 0.01, 0.004, 0.0015, 0.01, 0.007, 0.01, 0.002, 0.01};
    double time = 0.0;
    for (int i = 0; time < 2.0; ++i) {
        const double h = steps[size_t(i) % std::size(steps)];
        scene->Step(h);
        time += h;
        ASSERT_LT(scene->GetSolverStats().worstConvergenceStatus, 3) << "diverged at " << time << " s";
        ASSERT_LT(Distance(TipOf(arm), tip), 0.01f) << "the arm's tip left its pose at " << time << " s";
    }
}

// The slabs' tops are at z = 0: a 0.1 m box rests with its centre near 0.05 and the 0.25 m soft
// cube near 0.125; the chain hangs 0.8 m from z = 1. The showcase holds the other four side by
// side: its floor is the lowest of theirs.
INSTANTIATE_TEST_SUITE_P(Examples, ExampleScenesTest,
                         ::testing::Values(Example{"box_pile/box_pile.tarvo_prefab", 0.04f, 0.2f, 0.0f},
                                           Example{"pendulum_chain/pendulum_chain.tarvo_prefab", 0.15f, 0.2f, 0.0f},
                                           Example{"soft_cube/soft_cube.tarvo_prefab", 0.09f, 0.2f, 0.0f},
                                           Example{"robot_arm/robot_arm.tarvo_prefab", 0.5f, 0.0f, 0.01f},
                                           Example{"showcase/showcase.tarvo_scene", 0.04f, 0.2f, 0.01f}),
                         [](const ::testing::TestParamInfo<Example>& info) {
                             const std::string file = info.param.file;
                             return file.substr(0, file.find('/'));
                         });

} // namespace
} // namespace tarvo
