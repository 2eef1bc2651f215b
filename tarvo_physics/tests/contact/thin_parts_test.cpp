// Every part of a mesh is solid: a box dropped on a table's 2 cm top, a bookshelf's shelf, into a
// cup, a tray or a hollow box rests on the part it fell on, whatever the rest of the mesh looks
// like, with the collider a triangle mesh gets by default and with the SDF and mesh colliders given;
// the piece static, or free and standing on a floor. And its thin edges are solid to the faces that
// meet them between their contact samples: a cube thrown at the table's top from the side stays on
// its side, a box across the table's edge stands or tips as its centre of mass says, and one
// sliding along a shelf's front edge stops where friction stops it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/collider_names.h"
#include "testing/context_fixtures.h"
#include "testing/furniture_meshes.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

constexpr int kDiverged = int(ConvergenceStatus::Diverged);

struct Drop {
    const testing::Furniture& piece;
    // The piece's collider, or the one RigidActorParams gives by default.
    std::optional<ColliderType> collider;
    bool free = false;
    double step = 0.0;
};

struct Landing {
    // Each box's centre height at the end and its least over the steps.
    std::vector<float> end;
    std::vector<float> lowest;
    int diverged = 0;
    // The piece's lowest point's height at the end (a free piece stays on the floor).
    float pieceDrop = 0.0f;
};

Actor* CreateBox(Scene* scene, Context* context, const char* name, const std::array<float, 3>& centre,
                 const std::array<float, 3>& size, std::optional<float> mass, bool isStatic,
                 std::optional<ColliderType> collider, Error& error, float yaw = 0.0f) {
    RigidActorParams params;
    params.name = name;
    params.isStatic = isStatic;
    params.shape = testing::BoxSurfaceShape(context, {-0.5f * size[0], -0.5f * size[1], -0.5f * size[2]},
                                            {size[0], size[1], size[2]}, error);
    params.worldFromLocal.translation = {centre[0], centre[1], centre[2]};
    params.worldFromLocal.rotation = {0.0f, 0.0f, std::sin(0.5f * yaw), std::cos(0.5f * yaw)};
    params.mass = mass;
    if (collider.has_value()) {
        params.colliderType = *collider;
    }
    return scene->CreateRigidActor(params, error);
}

// A scene under gravity.
Scene* GravityScene(Context* context, const char* name) {
    Scene* scene = context->CreateScene(name);
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    return scene;
}

// The piece's one mesh as an actor, with the collider given or the default one.
Actor* CreatePiece(Scene* scene, Context* context, const testing::Furniture& piece, bool isStatic,
                   std::optional<ColliderType> collider, Error& error) {
    RigidActorParams params;
    params.name = piece.name;
    params.isStatic = isStatic;
    const testing::FurnitureMesh& mesh = piece.mesh;
    params.shape = context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                               Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
    if (collider.has_value()) {
        params.colliderType = *collider;
    }
    return scene->CreateRigidActor(params, error);
}

// The piece (static, or free on a 4 x 4 m floor box) and its boxes dropped on it, stepped for 1.2 s
// under gravity.
Landing DropOnto(const Drop& drop) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = GravityScene(context.get(), drop.piece.name.c_str());
    Error error;
    if (drop.free) {
        CreateBox(scene, context.get(), "floor", {0.0f, 0.0f, -0.1f}, {4.0f, 4.0f, 0.2f}, std::nullopt, true,
                  ColliderType::Box, error);
    }
    Actor* piece = CreatePiece(scene, context.get(), drop.piece, !drop.free, drop.collider, error);
    std::vector<Actor*> boxes;
    for (const testing::DroppedBox& box : drop.piece.boxes) {
        boxes.push_back(CreateBox(scene, context.get(), "box", box.start, box.size, box.mass, false, std::nullopt,
                                  error));
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    Landing out;
    out.end.assign(boxes.size(), 0.0f);
    out.lowest.assign(boxes.size(), 1e9f);
    const int steps = int(std::lround(1.2 / drop.step));
    for (int s = 0; s < steps && error.IsOK(); ++s) {
        scene->Step(drop.step);
        out.diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
        for (size_t i = 0; i < boxes.size(); ++i) {
            out.end[i] = boxes[i]->GetCenterOfMassTransform(error).translation[2];
            out.lowest[i] = std::min(out.lowest[i], out.end[i]);
        }
    }
    if (drop.free && piece != nullptr) {
        out.pieceDrop = piece->GetCenterOfMassTransform(error).translation[2];
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

class ThinParts : public testing::LogCaptureTest {
protected:
    // Every box of the piece rests on the part it fell on (its centre within 3 mm of its rest
    // height, never below that part's top), at most 2 steps Diverged, with each collider and step,
    // static and free.
    void ExpectEveryBoxRests(const testing::Furniture& piece) {
        const std::optional<ColliderType> colliders[] = {std::nullopt, ColliderType::Sdf, ColliderType::Mesh};
        for (const bool free : {false, true}) {
            for (const std::optional<ColliderType> collider : colliders) {
                for (const double step : {1.0 / 60.0, 0.01, 1.0 / 240.0}) {
                    SCOPED_TRACE(::testing::Message() << piece.name << (free ? " free" : " static") << ", "
                                                      << testing::ColliderName(collider) << ", h " << step);
                    const Landing landing = DropOnto({piece, collider, free, step});
                    for (size_t i = 0; i < piece.boxes.size(); ++i) {
                        const testing::DroppedBox& box = piece.boxes[i];
                        std::printf("%-10s %-6s %-7s h %.4f box %zu: centre %.4f (rest %.4f, least %.4f), %d "
                                    "Diverged\n",
                                    piece.name.c_str(), free ? "free" : "static", testing::ColliderName(collider),
                                    step, i, landing.end[i], box.rest, landing.lowest[i], landing.diverged);
                        EXPECT_NEAR(landing.end[i], box.rest, 0.003f) << "box " << i;
                        EXPECT_GT(landing.lowest[i], box.top) << "box " << i;
                    }
                    EXPECT_LE(landing.diverged, 2);
                }
            }
        }
    }
};

TEST_F(ThinParts, BoxesRestOnATablesTop) { ExpectEveryBoxRests(testing::Table()); }
TEST_F(ThinParts, BoxesRestOnABookshelfsShelves) { ExpectEveryBoxRests(testing::Bookshelf()); }
TEST_F(ThinParts, ACubeRestsInACup) { ExpectEveryBoxRests(testing::Cup()); }
TEST_F(ThinParts, ABoxRestsInATray) { ExpectEveryBoxRests(testing::Tray()); }
TEST_F(ThinParts, ACubeRestsInAHollowBox) { ExpectEveryBoxRests(testing::HollowBox()); }

// A 0.1 m 1 kg cube thrown at 20 m/s at the table's 2 cm top with the table's default collider,
// down onto it and from the side at its edge (the cube's middle at the top's, its front face meeting
// the edge between its contact samples): for 0.3 s its front never goes more than 1 cm into the top
// (no step carries it through; 3 cm with its vertical edge first, where only the top's edge points
// beside the cube's edge bear on it), no step Diverged, at each step size.
TEST_F(ThinParts, ACubeThrownAtATablesTopStaysOnItsSide) {
    const testing::Furniture table = testing::Table();
    struct Throw {
        const char* name;
        std::array<float, 3> start;
        NdArray<float, 3> velocity;
        // The cube's turn about the vertical.
        float yaw;
        float most;
        // How far the cube's front face is into the top, where the cube is at `at` facing it; no
        // figure (negative infinity) where it is not facing it.
        float (*into)(const NdArray<float, 3>& at);
    };
    const Throw throws[] = {
        {"from above", {0.0f, 0.0f, 1.1f}, {0.0f, 0.0f, -20.0f}, 0.0f, 0.01f,
         [](const NdArray<float, 3>& at) {
             const bool over = std::fabs(at[0]) < 0.5f && std::fabs(at[1]) < 0.3f;
             return over ? 0.75f - (at[2] - 0.05f) : -1e9f;
         }},
        {"from the side", {-0.8f, 0.0f, 0.74f}, {20.0f, 0.0f, 0.0f}, 0.0f, 0.01f,
         [](const NdArray<float, 3>& at) {
             const bool level = std::fabs(at[2] - 0.74f) < 0.06f && std::fabs(at[1]) < 0.35f;
             return level ? (at[0] + 0.05f) - -0.5f : -1e9f;
         }},
        // Its vertical edge first: the top's edge meets two faces, neither square on.
        {"from the side, turned 45 degrees", {-0.8f, 0.0f, 0.74f}, {20.0f, 0.0f, 0.0f}, 0.7853982f, 0.03f,
         [](const NdArray<float, 3>& at) {
             const bool level = std::fabs(at[2] - 0.74f) < 0.06f && std::fabs(at[1]) < 0.35f;
             return level ? (at[0] + 0.0707107f) - -0.5f : -1e9f;
         }},
        {"from the long side", {0.0f, -0.6f, 0.74f}, {0.0f, 20.0f, 0.0f}, 0.0f, 0.01f,
         [](const NdArray<float, 3>& at) {
             const bool level = std::fabs(at[2] - 0.74f) < 0.06f && std::fabs(at[0]) < 0.55f;
             return level ? (at[1] + 0.05f) - -0.3f : -1e9f;
         }},
    };
    for (const Throw& thrown : throws) {
        for (const double step : {1.0 / 60.0, 0.01, 1.0 / 240.0}) {
            SCOPED_TRACE(::testing::Message() << thrown.name << ", h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = GravityScene(context.get(), "throw");
            Error error;
            CreatePiece(scene, context.get(), table, true, std::nullopt, error);
            Actor* cube = CreateBox(scene, context.get(), "cube", thrown.start, {0.1f, 0.1f, 0.1f}, 1.0f, false,
                                    std::nullopt, error, thrown.yaw);
            ASSERT_NE(cube, nullptr) << error.GetMessage();
            cube->SetVelocity(thrown.velocity, {0.0f, 0.0f, 0.0f}, error);
            float deepest = -1e9f;
            int diverged = 0;
            for (int s = 0; s < int(std::lround(0.3 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
                diverged += scene->GetSolverStats().worstConvergenceStatus == kDiverged ? 1 : 0;
                deepest = std::max(deepest, thrown.into(cube->GetCenterOfMassTransform(error).translation));
            }
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            std::printf("cube thrown %s at the table's top, h %.4f: its front at most %.4f m into it, %d Diverged\n",
                        thrown.name, step, deepest, diverged);
            EXPECT_LT(deepest, thrown.most);
            EXPECT_EQ(diverged, 0);
        }
    }
}

// The body's turn about the vertical, in degrees.
float YawDegrees(const TransformRT& pose) {
    const NdArray<float, 3> x = pose.rotation.Rotate({1.0f, 0.0f, 0.0f});
    return std::fabs(std::atan2(x[1], x[0])) * 180.0f / 3.14159265f;
}

// The body's tilt from upright, in degrees.
float TiltDegrees(const TransformRT& pose) {
    const NdArray<float, 3> up = pose.rotation.Rotate({0.0f, 0.0f, 1.0f});
    return std::acos(std::clamp(up[2], -1.0f, 1.0f)) * 180.0f / 3.14159265f;
}

// A 0.2 x 0.2 x 0.1 m 1 kg box set on the table's top across its edge stands where its centre of
// mass is over the top and tips off where it is beyond the edge, 2 cm either way: the edge holds
// the part of the box's bottom face over it, though the face's samples nearest it lie past it.
TEST_F(ThinParts, ABoxAcrossATablesEdgeStandsOrTipsByWhereItsCentreIs) {
    const testing::Furniture table = testing::Table();
    for (const float beyond : {-0.02f, 0.02f}) {
        for (const double step : {1.0 / 60.0, 0.01, 1.0 / 240.0}) {
            SCOPED_TRACE(::testing::Message() << "centre " << beyond << " m beyond the edge, h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = GravityScene(context.get(), "edge");
            Error error;
            CreatePiece(scene, context.get(), table, true, std::nullopt, error);
            // The top's edge is at x = -0.5.
            Actor* box = CreateBox(scene, context.get(), "box", {-0.5f - beyond, 0.0f, 0.8f}, {0.2f, 0.2f, 0.1f}, 1.0f,
                                   false, std::nullopt, error);
            ASSERT_NE(box, nullptr) << error.GetMessage();
            float worstTilt = 0.0f;
            for (int s = 0; s < int(std::lround(1.0 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
                worstTilt = std::max(worstTilt, TiltDegrees(box->GetCenterOfMassTransform(error)));
            }
            const TransformRT pose = box->GetCenterOfMassTransform(error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            std::printf("box with its centre %+.3f m beyond the table's edge, h %.4f: at x %.4f z %.4f after 1 s, "
                        "tilted at most %.2f degrees\n",
                        beyond, step, pose.translation[0], pose.translation[2], worstTilt);
            if (beyond < 0.0f) {
                EXPECT_NEAR(pose.translation[2], 0.8f, 0.002f);
                EXPECT_NEAR(pose.translation[0], -0.5f - beyond, 0.002f);
                EXPECT_LT(worstTilt, 1.0f);
            } else {
                EXPECT_LT(pose.translation[2], 0.75f);
            }
        }
    }
}

// A 0.15 x 0.15 x 0.1 m 2 kg box on the bookshelf's middle shelf, its centre of mass 2 or 3 cm in
// from the shelf's front edge and the rest of it out past the edge, pushed off along the edge at
// 1 m/s: it slides straight on, level, and stops where friction (0.5) stops it, v^2 / (2 mu g) =
// 0.102 m on, within 5 % (turned less than 3 degrees: friction's normal force is the stage start's,
// and the edge's contacts, measured along the box's face, read a tilt as depth).
TEST_F(ThinParts, ABoxSlidingAlongAShelfsFrontEdgeStopsWhereFrictionStopsIt) {
    const testing::Furniture shelf = testing::Bookshelf();
    const float mu = 0.5f;
    const float travel = 1.0f / (2.0f * mu * 9.81f);
    // The middle shelf's top and its front edge.
    const float top = 0.52f;
    const float front = -0.15f;
    for (const float inside : {0.02f, 0.03f}) {
        for (const double step : {1.0 / 60.0, 0.01, 1.0 / 240.0}) {
            SCOPED_TRACE(::testing::Message() << "centre " << inside << " m in, h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = GravityScene(context.get(), "slide");
            Error error;
            CreatePiece(scene, context.get(), shelf, true, std::nullopt, error);
            const std::array<float, 3> start{-0.2f, front + inside, top + 0.05f};
            Actor* box =
                CreateBox(scene, context.get(), "box", start, {0.15f, 0.15f, 0.1f}, 2.0f, false, std::nullopt, error);
            ASSERT_NE(box, nullptr) << error.GetMessage();
            box->SetVelocity({1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
            float worstTilt = 0.0f;
            float lowest = 1e9f;
            float highest = -1e9f;
            for (int s = 0; s < int(std::lround(0.6 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
                const TransformRT pose = box->GetCenterOfMassTransform(error);
                worstTilt = std::max(worstTilt, TiltDegrees(pose));
                lowest = std::min(lowest, pose.translation[2]);
                highest = std::max(highest, pose.translation[2]);
            }
            const TransformRT pose = box->GetCenterOfMassTransform(error);
            const NdArray<float, 3> velocity = box->GetLinearVelocity(error);
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            const float slid = pose.translation[0] - start[0];
            std::printf("box sliding along the shelf's edge, centre %.3f m in, h %.4f: slid %.4f m (friction says "
                        "%.4f), drifted %.4f m across, tilted at most %.2f degrees, turned %.2f, centre at %.4f to "
                        "%.4f m\n",
                        inside, step, slid, travel, pose.translation[1] - start[1], worstTilt, YawDegrees(pose), lowest,
                        highest);
            EXPECT_NEAR(slid, travel, 0.05f * travel);
            EXPECT_NEAR(pose.translation[1], start[1], 0.002f);
            EXPECT_LT(worstTilt, 2.0f);
            EXPECT_LT(YawDegrees(pose), 3.0f);
            EXPECT_GT(lowest, start[2] - 0.001f);
            EXPECT_LT(highest, start[2] + 0.002f);
            EXPECT_LT(std::fabs(velocity[0]), 1e-3f);
        }
    }
}

} // namespace
} // namespace tarvo
