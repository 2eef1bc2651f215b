// A static floor made of pieces is met as one floor: a 0.1 m cube slides across the seams of level
// tiles as it slides on one, a cube pushed or slid off a plank's end or a table's edge falls past
// it onto the floor, and dice thrown with spin onto a table of one mesh come to rest on it or on
// the floor, none of them thrown by an edge or sunk through the floor, no step gaining energy.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "testing/furniture_meshes.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kGravity = 9.81f;
constexpr float kMu = 0.5f;
constexpr float kCube = 0.1f;
const double kSteps[] = {1.0 / 60.0, 0.01, 1.0 / 240.0};

Scene* GravityScene(Context* context) {
    Scene* scene = context->CreateScene("floors");
    scene->SetGravity({0.0f, 0.0f, -kGravity});
    return scene;
}

// A static triangle mesh of the boxes, with the default collider or the one given.
Actor* CreateStatic(Scene* scene, Context* context, const testing::FurnitureMesh& mesh, Error& error,
                    std::optional<ColliderType> collider = std::nullopt) {
    RigidActorParams params;
    params.name = "static";
    params.isStatic = true;
    if (collider.has_value()) {
        params.colliderType = *collider;
    }
    params.shape = context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                               Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
    return scene->CreateRigidActor(params, error);
}

Actor* CreateStaticBox(Scene* scene, Context* context, const std::array<float, 3>& lo, const std::array<float, 3>& hi,
                       Error& error) {
    testing::FurnitureMesh mesh;
    mesh.AddBox(lo, hi);
    return CreateStatic(scene, context, mesh, error);
}

// A 0.1 m 1 kg cube at `centre`, turned by `rotation`.
Actor* CreateCube(Scene* scene, Context* context, const Vec3& centre, Error& error,
                  const Quaternion& rotation = {0.0f, 0.0f, 0.0f, 1.0f}) {
    const float h = 0.5f * kCube;
    RigidActorParams params;
    params.name = "cube";
    params.shape = testing::BoxSurfaceShape(context, {-h, -h, -h}, {kCube, kCube, kCube}, error);
    params.mass = 1.0f;
    params.worldFromLocal.translation = centre;
    params.worldFromLocal.rotation = rotation;
    return scene->CreateRigidActor(params, error);
}

float Norm(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

// Kinetic energy plus height, of cubes (they turn alike about every axis).
double EnergyOf(const std::vector<Actor*>& cubes, Error& error) {
    double e = 0.0;
    for (Actor* cube : cubes) {
        const float inertia = cube->GetMomentOfInertia(error)[0];
        const float v = Norm(cube->GetLinearVelocity(error));
        const float w = Norm(cube->GetAngularVelocity(error));
        e += 0.5 * double(v * v) + 0.5 * double(inertia * w * w) +
             kGravity * double(cube->GetCenterOfMassTransform(error).translation[2]);
    }
    return e;
}

// What a run of cubes did: the largest gain of energy a step made, against the start's energy.
struct EnergyWatch {
    double start = 0.0;
    double previous = 0.0;
    double worstGain = 0.0;

    void Start(double e) { start = previous = e; }
    void Next(double e) {
        worstGain = std::max(worstGain, e - previous);
        previous = e;
    }
    double GainPercent() const { return 100.0 * worstGain / start; }
};

// What a cube set sliding along x did over `seconds`: where it ended, its centre's highest, its
// largest turn from its start (radians) and the energy its steps gained.
struct CubeSlide {
    Vec3 end{};
    float highest = -1e9f;
    float mostTurn = 0.0f;
    EnergyWatch energy;
};

CubeSlide SlideCube(Scene* scene, Actor* cube, float speed, double step, double seconds, Error& error) {
    CubeSlide out;
    cube->SetVelocity({speed, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
    out.energy.Start(EnergyOf({cube}, error));
    for (int s = 0; s < int(std::lround(seconds / step)) && error.IsOK(); ++s) {
        scene->Step(step);
        out.energy.Next(EnergyOf({cube}, error));
        const TransformRT pose = cube->GetCenterOfMassTransform(error);
        out.highest = std::max(out.highest, pose.translation[2]);
        out.mostTurn = std::max(out.mostTurn, 2.0f * std::acos(std::min(1.0f, std::fabs(pose.rotation.w))));
    }
    out.end = cube->GetCenterOfMassTransform(error).translation;
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A 0.1 m cube set sliding at 3 m/s along x over a floor of `tiles` level static boxes 4 m long in
// all, their tops at z = 0.2 m (its centre 0.45 m before a seam where there is one), slides v^2 /
// (2 mu g) = 0.917 m within 10 %, never more than 2 mm above its rest height, drifting under 1 cm
// across, no step raising its energy by more than 1 % of its start.
TEST(FlatFloors, ACubeSlidesAcrossTheSeamsOfLevelTilesAsOnOneFloor) {
    const float speed = 3.0f;
    const float travel = speed * speed / (2.0f * kMu * kGravity);
    for (const int tiles : {1, 4, 16}) {
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << tiles << " tiles, h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = GravityScene(context.get());
            Error error;
            const float width = 4.0f / float(tiles);
            for (int i = 0; i < tiles; ++i) {
                const float x = -2.0f + width * float(i);
                CreateStaticBox(scene, context.get(), {x, -1.0f, 0.0f}, {x + width, 1.0f, 0.2f}, error);
            }
            const Vec3 start{tiles == 1 ? -0.45f : -width - 0.45f + std::floor(1.0f / width) * width, 0.0f,
                             0.2f + 0.5f * kCube};
            Actor* cube = CreateCube(scene, context.get(), start, error);
            ASSERT_NE(cube, nullptr) << error.GetMessage();
            const CubeSlide slide = SlideCube(scene, cube, speed, step, 0.8, error);
            const Vec3& end = slide.end;
            std::printf("cube slid at 3 m/s over %2d tiles, h %.4f: slid %.4f m (friction says %.4f), drifted %.4f, "
                        "at most %.4f m above its rest, a step gained at most %.2f %% of its start\n",
                        tiles, step, end[0] - start[0], travel, end[1] - start[1], slide.highest - start[2],
                        slide.energy.GainPercent());
            EXPECT_NEAR(end[0] - start[0], travel, 0.1f * travel);
            EXPECT_LT(slide.highest, start[2] + 0.002f);
            EXPECT_LT(std::fabs(end[1] - start[1]), 0.01f);
            EXPECT_LT(slide.energy.GainPercent(), 1.0);
        }
    }
}

// A 0.1 m cube slid at 1.2 m/s along a 2 cm shelf onto the top of the side it butts against, shelf
// and side one mesh with their tops level (a bookshelf's top shelf and side), its front crossing
// the seam: it slides v^2 / (2 mu g) = 0.147 m within 10 % as on one top, level (turned under two
// degrees), never more than 2 mm above its rest height, no step raising its energy by more than 1 %
// of its start. Its samples under the top pass through the shelf's end and the side's inner face at
// the seam; read as faces entered there, at 1/60 and 0.01 s they stopped the cube in a step,
// pitched it 5 rad/s and raised its energy 3 %.
TEST(FlatFloors, ACubeSlidesOverTheSeamOfAShelfAndItsSideAsOnOneTop) {
    const float speed = 1.2f;
    const float travel = speed * speed / (2.0f * kMu * kGravity);
    testing::FurnitureMesh shelf;
    shelf.AddBox({-0.6f, -0.15f, 0.98f}, {0.0f, 0.15f, 1.0f});
    shelf.AddBox({0.0f, -0.15f, 0.0f}, {0.3f, 0.15f, 1.0f});
    for (const std::optional<ColliderType> collider :
         {std::optional<ColliderType>(), std::optional(ColliderType::Mesh)}) {
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << (collider.has_value() ? "Mesh" : "default") << ", h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = GravityScene(context.get());
            Error error;
            CreateStatic(scene, context.get(), shelf, error, collider);
            const Vec3 start{-0.15f, 0.0f, 1.0f + 0.5f * kCube};
            Actor* cube = CreateCube(scene, context.get(), start, error);
            ASSERT_NE(cube, nullptr) << error.GetMessage();
            const CubeSlide slide = SlideCube(scene, cube, speed, step, 0.6, error);
            std::printf(
                "cube slid over the shelf's seam, %s, h %.4f: slid %.4f m (friction says %.4f), turned at "
                "most %.2f degrees, at most %.4f m above its rest, a step gained at most %.2f %% of its start\n",
                collider.has_value() ? "Mesh" : "default", step, slide.end[0] - start[0], travel,
                slide.mostTurn * 180.0f / 3.14159265f, slide.highest - start[2], slide.energy.GainPercent());
            EXPECT_NEAR(slide.end[0] - start[0], travel, 0.1f * travel);
            EXPECT_LT(slide.mostTurn, 2.0f * 3.14159265f / 180.0f);
            EXPECT_LT(slide.highest, start[2] + 0.002f);
            EXPECT_LT(slide.energy.GainPercent(), 1.0);
        }
    }
}

// Where a cube that left a raised top ends: on the floor (its centre at its rest height there,
// still), past the top's end, no step having raised its energy by more than 1 % of its start.
void ExpectLandedPast(Actor* cube, float end, const EnergyWatch& energy, Error& error) {
    const TransformRT pose = cube->GetCenterOfMassTransform(error);
    const float speed = Norm(cube->GetLinearVelocity(error));
    std::printf("  at x %.4f z %.4f, %.4f m/s; a step gained at most %.2f %% of its start\n", pose.translation[0],
                pose.translation[2], speed, energy.GainPercent());
    EXPECT_GT(pose.translation[0], end);
    EXPECT_LT(pose.translation[2], 0.5f * std::sqrt(3.0f) * kCube + 0.002f);
    EXPECT_GT(pose.translation[2], 0.5f * kCube - 0.003f);
    EXPECT_LT(speed, 0.05f);
    EXPECT_LT(energy.GainPercent(), 1.0);
}

// The cube run for `seconds`, its energy watched.
EnergyWatch RunCube(Scene* scene, Actor* cube, double step, double seconds, Error& error) {
    EnergyWatch energy;
    energy.Start(EnergyOf({cube}, error));
    for (int s = 0; s < int(std::lround(seconds / step)) && error.IsOK(); ++s) {
        scene->Step(step);
        energy.Next(EnergyOf({cube}, error));
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return energy;
}

// A cube pushed at 2 m/s from 0.3 m before the end of a static plank (a box of its own) 0.5 m over
// the floor leaves it at 1.03 m/s and lands on the floor past the end.
TEST(FlatFloors, ACubePushedOffAPlanksEndLandsPastIt) {
    for (const double step : kSteps) {
        SCOPED_TRACE(::testing::Message() << "h " << step);
        testing::ContextPtr context(CreateContext(0));
        Scene* scene = GravityScene(context.get());
        Error error;
        CreateStaticBox(scene, context.get(), {-3.0f, -3.0f, -0.2f}, {3.0f, 3.0f, 0.0f}, error);
        CreateStaticBox(scene, context.get(), {-1.0f, -0.2f, 0.45f}, {0.0f, 0.2f, 0.5f}, error);
        Actor* cube = CreateCube(scene, context.get(), {-0.3f, 0.0f, 0.5f + 0.5f * kCube}, error);
        ASSERT_NE(cube, nullptr) << error.GetMessage();
        cube->SetVelocity({2.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
        std::printf("cube pushed off the plank's end, h %.4f:\n", step);
        const EnergyWatch energy = RunCube(scene, cube, step, 2.5, error);
        ExpectLandedPast(cube, 0.0f, energy, error);
    }
}

// A cube slid at 1 m/s along a plank of one mesh (the plank on two trestles) over its far end, and
// across the one-mesh table's top off its edge: both land on the floor past the end.
TEST(FlatFloors, ACubeSlidOffTheEndOfAOneMeshPieceLandsOnTheFloor) {
    testing::FurnitureMesh plank;
    plank.AddBox({-1.0f, -0.15f, 0.4f}, {0.0f, 0.15f, 0.45f});
    for (const float x : {-0.9f, -0.5f}) {
        plank.AddBox({x, -0.15f, 0.0f}, {x + 0.05f, 0.15f, 0.4f});
    }
    struct Piece {
        const char* name;
        testing::FurnitureMesh mesh;
        float top;
        float end;
    };
    const Piece pieces[] = {{"plank", plank, 0.45f, 0.0f}, {"table", testing::Table().mesh, 0.75f, 0.5f}};
    for (const Piece& piece : pieces) {
        for (const double step : kSteps) {
            SCOPED_TRACE(::testing::Message() << piece.name << ", h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = GravityScene(context.get());
            Error error;
            CreateStaticBox(scene, context.get(), {-3.0f, -3.0f, -0.2f}, {3.0f, 3.0f, 0.0f}, error);
            CreateStatic(scene, context.get(), piece.mesh, error);
            // 5 cm before the end: 1 m/s carries it 0.102 m.
            Actor* cube = CreateCube(scene, context.get(), {piece.end - 0.05f, 0.0f, piece.top + 0.5f * kCube}, error);
            ASSERT_NE(cube, nullptr) << error.GetMessage();
            cube->SetVelocity({1.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f}, error);
            std::printf("cube slid off the one-mesh %s's end, h %.4f:\n", piece.name, step);
            const EnergyWatch energy = RunCube(scene, cube, step, 2.5, error);
            ExpectLandedPast(cube, piece.end, energy, error);
        }
    }
}

// Twelve cubes thrown with spin (up to 8 rad/s about each axis) onto the one-mesh table standing on
// a 0.2 m floor box, ten throws: after 4 s every cube rests (under 5 cm/s) on the table or the
// floor, none under the floor's top, no step raising the scene's energy by more than 1 % of its
// start.
TEST(FlatFloors, DiceThrownOntoATableRestOnItOrOnTheFloor) {
    const testing::Furniture table = testing::Table();
    for (const double step : {1.0 / 60.0, 0.01}) {
        for (uint32_t seed = 1; seed <= 10; ++seed) {
            SCOPED_TRACE(::testing::Message() << "throw " << seed << ", h " << step);
            testing::ContextPtr context(CreateContext(0));
            Scene* scene = GravityScene(context.get());
            Error error;
            CreateStaticBox(scene, context.get(), {-3.0f, -3.0f, -0.2f}, {3.0f, 3.0f, 0.0f}, error);
            CreateStatic(scene, context.get(), table.mesh, error);
            std::mt19937 engine(seed);
            const auto uniform = [&](float lo, float hi) {
                return lo + (hi - lo) * float(engine() >> 8) * (1.0f / 16777216.0f);
            };
            std::vector<Actor*> cubes;
            for (int i = 0; i < 12; ++i) {
                // Three rows of four, 0.9 to 1.2 m up over the table, turned any way.
                const Vec3 at{-0.36f + 0.24f * float(i % 4), -0.15f + 0.15f * float(i / 4), uniform(0.9f, 1.2f)};
                const float angle = uniform(0.0f, 6.2831853f);
                const float s = std::sin(0.5f * angle) / std::sqrt(3.0f);
                Actor* cube = CreateCube(scene, context.get(), at, error, {s, -s, s, std::cos(0.5f * angle)});
                ASSERT_NE(cube, nullptr) << error.GetMessage();
                cube->SetVelocity({uniform(-1.5f, 1.5f), uniform(-1.0f, 1.0f), uniform(-2.0f, 0.0f)},
                                  {uniform(-8.0f, 8.0f), uniform(-8.0f, 8.0f), uniform(-8.0f, 8.0f)}, error);
                cubes.push_back(cube);
            }
            EnergyWatch energy;
            energy.Start(EnergyOf(cubes, error));
            float lowest = 1e9f;
            for (int s = 0; s < int(std::lround(4.0 / step)) && error.IsOK(); ++s) {
                scene->Step(step);
                energy.Next(EnergyOf(cubes, error));
                for (Actor* cube : cubes) {
                    lowest = std::min(lowest, cube->GetCenterOfMassTransform(error).translation[2]);
                }
            }
            EXPECT_TRUE(error.IsOK()) << error.GetMessage();
            float fastest = 0.0f;
            int onTable = 0;
            for (Actor* cube : cubes) {
                fastest = std::max(fastest, Norm(cube->GetLinearVelocity(error)));
                onTable += cube->GetCenterOfMassTransform(error).translation[2] > 0.75f ? 1 : 0;
            }
            std::printf("twelve dice thrown onto the table, throw %2u, h %.4f: %d on the table, the fastest at %.4f "
                        "m/s, the lowest centre at %.4f, a step gained at most %.2f %% of the start\n",
                        seed, step, onTable, fastest, lowest, energy.GainPercent());
            EXPECT_LT(fastest, 0.05f);
            EXPECT_GT(lowest, 0.5f * kCube - 0.003f);
            EXPECT_LT(energy.GainPercent(), 1.0);
        }
    }
}

} // namespace
} // namespace tarvo
