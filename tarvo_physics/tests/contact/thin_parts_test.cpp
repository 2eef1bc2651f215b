// Every part of a mesh is solid: a box dropped on a table's 2 cm top, a bookshelf's shelf, into a
// cup, a tray or a hollow box rests on the part it fell on, whatever the rest of the mesh looks
// like, with the collider a triangle mesh gets by default and with the SDF and mesh colliders given;
// the piece static, or free and standing on a floor.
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
                 std::optional<ColliderType> collider, Error& error) {
    RigidActorParams params;
    params.name = name;
    params.isStatic = isStatic;
    params.shape = testing::BoxSurfaceShape(context, {-0.5f * size[0], -0.5f * size[1], -0.5f * size[2]},
                                            {size[0], size[1], size[2]}, error);
    params.worldFromLocal.translation = {centre[0], centre[1], centre[2]};
    params.mass = mass;
    if (collider.has_value()) {
        params.colliderType = *collider;
    }
    return scene->CreateRigidActor(params, error);
}

// The piece (static, or free on a 4 x 4 m floor box) and its boxes dropped on it, stepped for 1.2 s
// under gravity.
Landing DropOnto(const Drop& drop) {
    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene(drop.piece.name.c_str());
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    if (drop.free) {
        CreateBox(scene, context.get(), "floor", {0.0f, 0.0f, -0.1f}, {4.0f, 4.0f, 0.2f}, std::nullopt, true,
                  ColliderType::Box, error);
    }
    RigidActorParams params;
    params.name = drop.piece.name;
    params.isStatic = !drop.free;
    const testing::FurnitureMesh& mesh = drop.piece.mesh;
    params.shape = context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                               Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
    if (drop.collider.has_value()) {
        params.colliderType = *drop.collider;
    }
    Actor* piece = scene->CreateRigidActor(params, error);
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

// A 0.1 m 1 kg cube thrown at 20 m/s down onto the table's 2 cm top with the table's default
// collider: for 0.3 s its front face never goes more than 1 cm into the top (no step carries it
// through), at each step size.
TEST_F(ThinParts, ACubeThrownAtATablesTopStaysOnItsSide) {
    const testing::Furniture table = testing::Table();
    struct Throw {
        const char* name;
        std::array<float, 3> start;
        NdArray<float, 3> velocity;
    };
    const Throw throws[] = {{"from above", {0.0f, 0.0f, 1.1f}, {0.0f, 0.0f, -20.0f}}};
    for (const Throw& thrown : throws) {
        for (const double step : {1.0 / 60.0, 0.01, 1.0 / 240.0}) {
            SCOPED_TRACE(::testing::Message() << thrown.name << ", h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = context->CreateScene("throw");
            scene->SetGravity({0.0f, 0.0f, -9.81f});
            Error error;
            RigidActorParams params;
            params.name = "table";
            params.isStatic = true;
            params.shape = context->CreateTriMeshShape(
                Span<const float>(table.mesh.coordinates.data(), table.mesh.coordinates.size()),
                Span<const int>(table.mesh.triangles.data(), table.mesh.triangles.size()), error);
            scene->CreateRigidActor(params, error);
            Actor* cube = CreateBox(scene, context.get(), "cube", thrown.start, {0.1f, 0.1f, 0.1f}, 1.0f, false,
                                    std::nullopt, error);
            ASSERT_NE(cube, nullptr) << error.GetMessage();
            cube->SetVelocity(thrown.velocity, {0.0f, 0.0f, 0.0f}, error);
            // How far the cube's front face went down into the top while over it.
            float deepest = -1e9f;
            for (int s = 0; s < int(std::lround(0.3 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
                const NdArray<float, 3> at = cube->GetCenterOfMassTransform(error).translation;
                const bool over = std::fabs(at[0]) < 0.5f && std::fabs(at[1]) < 0.3f;
                if (over) {
                    deepest = std::max(deepest, 0.75f - (at[2] - 0.05f));
                }
            }
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            std::printf("cube thrown %s at the table's top, h %.4f: front face at most %.4f m into it\n", thrown.name,
                        step, deepest);
            EXPECT_LT(deepest, 0.01f);
        }
    }
}

} // namespace
} // namespace tarvo
