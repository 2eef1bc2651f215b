#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "shell/shell_sheets.h"
#include "testing/context_fixtures.h"

namespace tarvo {
namespace {

struct Drape {
    explicit Drape(int n, int workers = 2, float height = 0.6f) : context(CreateContext(workers)) {
        scene = testing::SceneOverBox(context.get(), "drape", {-0.25f, -0.25f, 0.0f}, {0.5f, 0.5f, 0.5f});
        Error error;
        testing::SquareSheet sheetMesh = testing::MakeSquareSheet(n, 1.0f, height);
        const experimental::ShellActorParams params = testing::DrapeSheetParams(context.get(), sheetMesh, error);
        nodes = std::move(sheetMesh.nodes);
        triangles = std::move(sheetMesh.triangles);
        sheet = experimental::CreateShellActor(scene, params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        sheet->RegisterQuery(QueryType::NodePositions, error);
        sheet->RegisterQuery(QueryType::ContactPoints, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // Steps for `seconds` at 240 Hz; the deepest contact distance seen.
    float Run(double seconds) {
        float deepest = 0.0f;
        const int steps = int(std::lround(seconds * 240.0));
        for (int k = 0; k < steps; ++k) {
            scene->Step(1.0 / 240.0);
            Error error;
            for (const QueryContactPoint& p : sheet->GetContactPoints(error)) {
                deepest = std::min(deepest, p.distance);
            }
        }
        return deepest;
    }
    std::vector<float> Positions() {
        Error error;
        const Span<const float> p = sheet->GetNodePositions(error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return std::vector<float>(p.begin(), p.end());
    }

    testing::ContextPtr context;
    Scene* scene = nullptr;
    Actor* sheet = nullptr;
    std::vector<float> nodes;
    std::vector<int> triangles;
};

TEST(ShellDrape, ASheetDrapesOverABoxAndComesToRest) {
    const int n = 41;
    Drape drape(n);
    Error error;
    EXPECT_NEAR(drape.sheet->GetMass(error), 0.2f, 1e-5f);
    const float deepest = drape.Run(4.0);
    EXPECT_GE(deepest, -1e-3f);
    const std::vector<float> x = drape.Positions();
    const std::vector<float> before = x;
    drape.scene->Step(1.0 / 240.0);
    const std::vector<float> after = drape.Positions();
    float fastest = 0.0f;
    for (size_t i = 0; i < x.size(); i += 3) {
        const float dx = after[i] - before[i], dy = after[i + 1] - before[i + 1], dz = after[i + 2] - before[i + 2];
        fastest = std::max(fastest, std::sqrt(dx * dx + dy * dy + dz * dz) * 240.0f);
        const float px = drape.nodes[i], py = drape.nodes[i + 1];
        // On the top face, inside its rim. The sheet's bending length (D / rho g)^(1/3) is about
        // 3.6 cm: the row 5 cm inside each edge lifts by up to 3.8 mm where the sheet bends over it.
        if (std::abs(px) <= 0.22f && std::abs(py) <= 0.22f) {
            EXPECT_GT(x[i + 2], 0.499f) << i / 3;
            EXPECT_LT(x[i + 2], 0.504f) << i / 3;
        }
    }
    EXPECT_LT(fastest, 0.02f);
    for (const int corner : {0, n - 1, n * (n - 1), n * n - 1}) {
        EXPECT_LT(x[size_t(3 * corner + 2)], 0.4f) << corner;
    }
}

// How deep a point lies inside the drape's box [-0.25, 0.25]^2 x [0, 0.5]; 0 outside.
float DepthInBox(const float* x) {
    const float d = std::min({x[0] + 0.25f, 0.25f - x[0], x[1] + 0.25f, 0.25f - x[1], x[2], 0.5f - x[2]});
    return std::max(d, 0.0f);
}

TEST(ShellDrape, TheDrapeIsTheSameOnNoWorkersAndOnSixteen) {
    // The full drape of the benchmark, 4 s: the step's sums do not depend on how many workers
    // share them, so the sheet ends where it ends on the calling thread alone, node for node.
    std::vector<std::vector<float>> finals;
    for (const int workers : {0, 16}) {
        SCOPED_TRACE(workers);
        Drape drape(41, workers);
        float deepest = 0.0f;
        float resting = 0.0f;
        for (int k = 0; k < 960; ++k) {
            drape.scene->Step(1.0 / 240.0);
            const std::vector<float> x = drape.Positions();
            for (size_t i = 0; i < x.size(); i += 3) {
                deepest = std::max(deepest, DepthInBox(&x[i]));
                if (k >= 720) {
                    resting = std::max(resting, DepthInBox(&x[i]));
                }
            }
        }
        std::printf("workers %d: deepest node %.3f mm inside the box, %.3f mm over the last second\n", workers,
                    1e3 * deepest, 1e3 * resting);
        // The deepest over the run is a moment of the fall: a free corner of the sheet swinging
        // into a side of the box between the contact samples near 0.5 s (4.0 mm, or 4.3 with a
        // tighter solve), or no such hit (1.0 - 1.1 mm); whether one comes follows any change of
        // the trajectory, which is why the figure moved. At rest the nodes that go deepest sit
        // beside the middles of the top edges, 0.98 mm in, whatever the solve.
        EXPECT_LT(deepest, 4.5e-3f);
        EXPECT_NEAR(resting, 0.98e-3f, 0.05e-3f);
        finals.push_back(drape.Positions());
    }
    ASSERT_EQ(finals[0].size(), finals[1].size());
    for (size_t i = 0; i < finals[0].size(); ++i) {
        ASSERT_EQ(finals[0][i], finals[1][i]) << "coordinate " << i;
    }
}

TEST(ShellDrape, ADynamicCubeDroppedOnTheDrapedSheetRestsOnIt) {
    // A coarse sheet settled on the box, and a 0.1 kg cube of 0.1 m dropped onto it from about
    // 0.1 m: the sheet's samples come close to the falling cube before they touch it, then push it
    // through the cube's side of their contacts until it rests.
    Drape drape(11, 2, 0.502f);
    drape.Run(0.25);
    Error error;
    RigidActorParams cube;
    cube.name = "cube";
    cube.shape = testing::BoxSurfaceShape(drape.context.get(), {-0.05f, -0.05f, 0.6f}, {0.1f, 0.1f, 0.1f}, error);
    cube.colliderType = ColliderType::Box;
    cube.mass = 0.1f;
    Actor* body = drape.scene->CreateRigidActor(cube, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(body, nullptr);
    const float deepest = drape.Run(1.5);
    EXPECT_GE(deepest, -2e-3f);
    const NdArray<float, 3> v = body->GetLinearVelocity(error);
    const NdArray<float, 3> c = body->GetCenterOfMassTransform(error).translation;
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_LT(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-3f);
    // On the sheet over the top face: neither through it nor thrown off.
    EXPECT_NEAR(c[0], 0.0f, 0.01f);
    EXPECT_NEAR(c[1], 0.0f, 0.01f);
    EXPECT_GT(c[2], 0.549f);
    EXPECT_LT(c[2], 0.556f);
}

TEST(ShellDrape, AFastSheetLandingFlatOnABoxStaysOnItsTop) {
    // A 0.4 m sheet dropped 1 m onto the 0.5 m box at 60 Hz hits at about 4.4 m/s: its Newton
    // iterations move it far from where the step started, so its bounds must follow each of them.
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = testing::SceneOverBox(context.get(), "fast drop", {-0.25f, -0.25f, 0.0f}, {0.5f, 0.5f, 0.5f});
    Error error;
    const experimental::ShellActorParams params =
        testing::DrapeSheetParams(context.get(), testing::MakeSquareSheet(21, 0.4f, 1.5f), error);
    Actor* sheet = experimental::CreateShellActor(scene, params, error);
    ASSERT_NE(sheet, nullptr) << error.GetMessage();
    sheet->RegisterQuery(QueryType::NodePositions, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    float lowest = 1.5f;
    for (int k = 0; k < 60; ++k) {
        scene->Step(1.0 / 60.0);
        const Span<const float> x = sheet->GetNodePositions(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        for (size_t i = 2; i < x.size(); i += 3) {
            lowest = std::min(lowest, x[i]);
        }
    }
    EXPECT_GT(lowest, 0.5f - 0.003f);
    EXPECT_LT(lowest, 0.51f);
}

TEST(ShellDrape, CaptureAndRestoreRepeatTheStepsBitForBit) {
    // On one thread, in contact from the start: restore the state of 0.25 s, step again, and the
    // sheet is where it was the first time.
    Drape drape(11, 0, 0.502f);
    drape.Run(0.25);
    Error error;
    DynamicArray<uint8_t> image;
    drape.scene->CaptureStateToBytes(image, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    drape.Run(50.0 / 240.0);
    const std::vector<float> first = drape.Positions();
    drape.scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    drape.Run(50.0 / 240.0);
    const std::vector<float> second = drape.Positions();
    ASSERT_EQ(first.size(), second.size());
    for (size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(first[i], second[i]) << i;
    }
    // And the steps did move it: the check compares states that differ from the captured one.
    drape.scene->RestoreStateFromBytes(Span<const uint8_t>(image.data(), image.size()), error);
    drape.scene->Step(1.0 / 240.0);
    EXPECT_NE(drape.Positions(), first);
}

} // namespace
} // namespace tarvo

