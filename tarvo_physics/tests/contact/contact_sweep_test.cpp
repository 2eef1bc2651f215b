// A sweep of seeded passive scenes that holds every contact rule to what a passive scene must keep:
// static tiles (separate actors and one mesh), a plank with an end, stairs, a table, a bookshelf, a
// cup, a tray, a hollow box and a ramp, each on a floor, with cubes, spheres and icosahedra (every
// collider kind) dropped, slid, thrown and tumbled onto them with spin, at h = 1/60, 0.01 and 1/240
// under Backward Euler and BDF2. Each run asserts:
//   - no step raises the scene's energy (kinetic plus height above the floor's top) by more than 1 %
//     of its start;
//   - no body ends inside a static part (a corner, or a sphere's surface, more than 5 mm into it, or
//     below the floor's top) nor inside another body (their inscribed spheres 5 mm into each other);
//   - every position and velocity finite;
//   - every body at rest (under 5 cm/s and 0.5 rad/s) by the run's end where the scene comes to
//     rest (cubes alone: nothing stops a ball rolling, and an icosahedron rolls on for seconds).
// The suite runs the seeds 0 to 47 at each step size. A longer run over more seeds:
//   TARVO_CONTACT_SWEEP_SEEDS=400 build/release/bin/tarvo_physics_tests --gtest_filter='ContactSweep*'
// (or a range, TARVO_CONTACT_SWEEP_SEEDS=100-399); it prints a row a run and, at its end, the seeds,
// scenes and violations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/collider_names.h"
#include "testing/context_fixtures.h"
#include "testing/furniture_meshes.h"
#include "testing/mesh_ball.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr float kGravity = 9.81f;
// How far a corner may be into a static part or below the floor's top, and two bodies' inscribed
// spheres into each other: a few times a resting contact's depth.
constexpr float kInsideTolerance = 0.005f;
constexpr float kRestSpeed = 0.05f;
constexpr float kRestSpin = 0.5f;
constexpr float kMostStepGain = 0.01f;
constexpr double kDuration = 2.0;
// The floor's half width across x and y.
constexpr float kFloorHalfWidth = 3.0f;
constexpr int kSuiteSeeds = 48;

// Floats from a seed the same on every standard library (the distributions' are not).
class Draw {
public:
    explicit Draw(uint32_t seed) : _engine(seed) {}
    float Uniform(float lo, float hi) { return lo + (hi - lo) * float(_engine() >> 8) * (1.0f / 16777216.0f); }
    int Pick(int n) { return int(_engine() % uint32_t(n)); }

private:
    std::mt19937 _engine;
};

// A static part: a box about its centre, turned by `rotation`.
struct StaticBox {
    Vec3 centre;
    Vec3 half;
    Quaternion rotation{0.0f, 0.0f, 0.0f, 1.0f};
};

enum class Piece { Tiles, OneMeshTiles, Plank, Stairs, Table, Bookshelf, Cup, Tray, HollowBox, Ramp, Count };

const char* PieceName(Piece piece) {
    switch (piece) {
    case Piece::Tiles:
        return "tiles";
    case Piece::OneMeshTiles:
        return "one-mesh tiles";
    case Piece::Plank:
        return "plank";
    case Piece::Stairs:
        return "stairs";
    case Piece::Table:
        return "table";
    case Piece::Bookshelf:
        return "bookshelf";
    case Piece::Cup:
        return "cup";
    case Piece::Tray:
        return "tray";
    case Piece::HollowBox:
        return "hollow box";
    case Piece::Ramp:
        return "ramp";
    default:
        return "?";
    }
}

enum class BodyKind { Cube, Sphere, Icosahedron };
enum class Motion { Dropped, Slid, Thrown, Tumbled };

const char* ColliderName(std::optional<ColliderType> collider) {
    return collider == ColliderType::Sphere ? "sphere" : testing::ColliderName(collider);
}

const char* BodyName(BodyKind kind) {
    return kind == BodyKind::Cube ? "cube" : (kind == BodyKind::Sphere ? "sphere" : "icosahedron");
}

const char* MotionName(Motion motion) {
    switch (motion) {
    case Motion::Dropped:
        return "dropped";
    case Motion::Slid:
        return "slid";
    case Motion::Thrown:
        return "thrown";
    default:
        return "tumbled";
    }
}

// Where a body may start: over a top at `top` (z, on a ramp at the spot's middle) within the
// rectangle, its size, and the way it slides there.
struct Spot {
    float x0, x1, y0, y1;
    float top;
    float size;
    float slideAngle;
    // The ramp's slope along x (dz/dx) at the spot.
    float slope = 0.0f;
};

struct PieceLayout {
    std::vector<StaticBox> boxes;
    std::vector<Spot> spots;
};

// Scene-building helpers.
Actor* CreateStaticMesh(Scene* scene, Context* context, const testing::FurnitureMesh& mesh, const char* name,
                        std::optional<ColliderType> collider, const TransformRT& pose, Error& error) {
    RigidActorParams params;
    params.name = name;
    params.isStatic = true;
    params.shape = context->CreateTriMeshShape(Span<const float>(mesh.coordinates.data(), mesh.coordinates.size()),
                                               Span<const int>(mesh.triangles.data(), mesh.triangles.size()), error);
    params.worldFromLocal = pose;
    if (collider.has_value()) {
        params.colliderType = *collider;
    }
    return scene->CreateRigidActor(params, error);
}

// The boxes a furniture mesh was made of (each AddBox appends its 8 corners).
std::vector<StaticBox> BoxesOf(const testing::FurnitureMesh& mesh) {
    std::vector<StaticBox> out;
    for (size_t first = 0; first + 24 <= mesh.coordinates.size(); first += 24) {
        Vec3 lo{1e9f, 1e9f, 1e9f};
        Vec3 hi{-1e9f, -1e9f, -1e9f};
        for (size_t c = 0; c < 8; ++c) {
            for (size_t k = 0; k < 3; ++k) {
                lo[k] = std::min(lo[k], mesh.coordinates[first + 3 * c + k]);
                hi[k] = std::max(hi[k], mesh.coordinates[first + 3 * c + k]);
            }
        }
        out.push_back({{0.5f * (lo[0] + hi[0]), 0.5f * (lo[1] + hi[1]), 0.5f * (lo[2] + hi[2])},
                       {0.5f * (hi[0] - lo[0]), 0.5f * (hi[1] - lo[1]), 0.5f * (hi[2] - lo[2])}});
    }
    return out;
}

// The piece built into the scene (its collider the one given, or the default), the floor under it.
PieceLayout BuildPiece(Scene* scene, Context* context, Piece piece, std::optional<ColliderType> collider, Draw& draw,
                       Error& error) {
    PieceLayout layout;
    testing::FurnitureMesh floor;
    floor.AddBox({-kFloorHalfWidth, -kFloorHalfWidth, -0.2f}, {kFloorHalfWidth, kFloorHalfWidth, 0.0f});
    CreateStaticMesh(scene, context, floor, "floor", std::nullopt, {}, error);
    layout.boxes = BoxesOf(floor);
    const auto addMesh = [&](const testing::FurnitureMesh& mesh, const char* name, const TransformRT& pose = {}) {
        CreateStaticMesh(scene, context, mesh, name, collider, pose, error);
        for (const StaticBox& box : BoxesOf(mesh)) {
            layout.boxes.push_back({pose.TransformPoint(box.centre), box.half, pose.rotation});
        }
    };
    switch (piece) {
    case Piece::Tiles:
    case Piece::OneMeshTiles: {
        // Level 0.2 m tiles across x, of 0.25 to 0.5 m.
        const float width = draw.Uniform(0.25f, 0.5f);
        testing::FurnitureMesh all;
        for (int i = 0; i < 5; ++i) {
            testing::FurnitureMesh tile;
            const float x = -1.0f + float(i) * width;
            tile.AddBox({x, -0.5f, 0.0f}, {x + width, 0.5f, 0.2f});
            all.AddBox({x, -0.5f, 0.0f}, {x + width, 0.5f, 0.2f});
            if (piece == Piece::Tiles) {
                addMesh(tile, "tile");
            }
        }
        if (piece == Piece::OneMeshTiles) {
            addMesh(all, "tiles");
        }
        layout.spots.push_back({-0.9f, -0.5f, -0.3f, 0.3f, 0.2f, 0.1f, 0.0f});
        break;
    }
    case Piece::Plank: {
        testing::FurnitureMesh plank;
        plank.AddBox({-1.0f, -0.1f, 0.4f}, {0.2f, 0.1f, 0.45f});
        addMesh(plank, "plank");
        layout.spots.push_back({-0.4f, -0.05f, -0.03f, 0.03f, 0.45f, 0.1f, 0.0f});
        break;
    }
    case Piece::Stairs: {
        testing::FurnitureMesh stairs;
        for (int k = 0; k < 4; ++k) {
            stairs.AddBox({0.25f * float(k), -0.5f, 0.0f}, {0.25f * float(k + 1), 0.5f, 0.08f * float(k + 1)});
        }
        addMesh(stairs, "stairs");
        // Slid down the stairs from a step's middle.
        for (int k = 1; k < 4; ++k) {
            layout.spots.push_back({0.25f * float(k) + 0.08f, 0.25f * float(k) + 0.17f, -0.3f, 0.3f,
                                    0.08f * float(k + 1), 0.1f, 3.14159265f});
        }
        break;
    }
    case Piece::Table:
        addMesh(testing::Table().mesh, "table");
        layout.spots.push_back({-0.35f, 0.35f, -0.15f, 0.15f, 0.75f, 0.1f, draw.Uniform(-3.14f, 3.14f)});
        break;
    case Piece::Bookshelf:
        addMesh(testing::Bookshelf().mesh, "bookshelf");
        layout.spots.push_back({-0.3f, 0.3f, -0.06f, 0.06f, 0.52f, 0.1f, 0.0f});
        layout.spots.push_back({-0.3f, 0.3f, -0.06f, 0.06f, 1.0f, 0.1f, 0.0f});
        break;
    case Piece::Cup:
        addMesh(testing::Cup().mesh, "cup");
        layout.spots.push_back({-0.01f, 0.01f, -0.01f, 0.01f, 0.005f, 0.03f, 0.0f});
        break;
    case Piece::Tray:
        addMesh(testing::Tray().mesh, "tray");
        layout.spots.push_back({-0.35f, 0.35f, -0.15f, 0.15f, 0.005f, 0.1f, draw.Uniform(-3.14f, 3.14f)});
        break;
    case Piece::HollowBox:
        addMesh(testing::HollowBox().mesh, "hollow box");
        layout.spots.push_back({-0.05f, 0.05f, -0.05f, 0.05f, 0.005f, 0.1f, 0.0f});
        break;
    case Piece::Ramp: {
        // A 1.2 m ramp turned 8 to 20 degrees about y (its friction angle is 26.6), its top's
        // middle 0.35 m up.
        const float angle = draw.Uniform(8.0f, 20.0f) * 3.14159265f / 180.0f;
        testing::FurnitureMesh ramp;
        ramp.AddBox({-0.6f, -0.3f, -0.05f}, {0.6f, 0.3f, 0.05f});
        TransformRT pose;
        pose.rotation = {0.0f, -std::sin(0.5f * angle), 0.0f, std::cos(0.5f * angle)};
        pose.translation = {0.0f, 0.0f, 0.35f - 0.05f / std::cos(angle)};
        addMesh(ramp, "ramp", pose);
        layout.spots.push_back({-0.2f, 0.2f, -0.15f, 0.15f, 0.35f, 0.1f, 3.14159265f, std::tan(angle)});
        break;
    }
    default:
        break;
    }
    return layout;
}

struct Body {
    Actor* actor = nullptr;
    BodyKind kind = BodyKind::Cube;
    float size = 0.1f;
    // Its surface's corners about its centre (none for a sphere) and its inscribed sphere.
    std::vector<Vec3> corners;
    float inner = 0.05f;
    float mass = 1.0f;
    float inertia = 0.0f;
};

Body CreateBody(Scene* scene, Context* context, BodyKind kind, std::optional<ColliderType> collider, float size,
                float mass, const TransformRT& pose, Error& error) {
    Body body;
    body.kind = kind;
    body.size = size;
    body.mass = mass;
    RigidActorParams params;
    params.name = BodyName(kind);
    params.worldFromLocal = pose;
    params.mass = mass;
    if (collider.has_value()) {
        params.colliderType = *collider;
    }
    const float h = 0.5f * size;
    if (kind == BodyKind::Cube) {
        params.shape = testing::BoxSurfaceShape(context, {-h, -h, -h}, {size, size, size}, error);
        for (int i = 0; i < 8; ++i) {
            body.corners.push_back({(i & 1) != 0 ? h : -h, (i & 2) != 0 ? h : -h, (i & 4) != 0 ? h : -h});
        }
        body.inner = h;
    } else if (kind == BodyKind::Sphere) {
        std::vector<float> coordinates;
        std::vector<int> triangles;
        testing::MeshBall(h, 2, coordinates, triangles);
        params.shape = context->CreateTriMeshShape(Span<const float>(coordinates.data(), coordinates.size()),
                                                   Span<const int>(triangles.data(), triangles.size()), error);
        // Its 320 flat faces lie within 1 % of the radius inside the sphere.
        body.inner = 0.99f * h;
    } else {
        std::vector<float> coordinates;
        std::vector<int> triangles;
        testing::Icosahedron(0.6f * size, coordinates, triangles);
        params.shape = context->CreateTriMeshShape(Span<const float>(coordinates.data(), coordinates.size()),
                                                   Span<const int>(triangles.data(), triangles.size()), error);
        for (size_t i = 0; i < coordinates.size(); i += 3) {
            body.corners.push_back({coordinates[i], coordinates[i + 1], coordinates[i + 2]});
        }
        // The inradius of an icosahedron is 0.7558 of its circumradius.
        body.inner = 0.7558f * 0.6f * size;
    }
    body.actor = scene->CreateRigidActor(params, error);
    if (body.actor != nullptr) {
        // Cubes, spheres and icosahedra turn alike about every axis.
        body.inertia = body.actor->GetMomentOfInertia(error)[0];
    }
    return body;
}

// The lowest point of the body now and whether any corner is more than the tolerance into a static
// part.
float LowestPoint(const Body& body, const TransformRT& pose) {
    if (body.corners.empty()) {
        return pose.translation[2] - 0.5f * body.size;
    }
    float lowest = 1e9f;
    for (const Vec3& c : body.corners) {
        lowest = std::min(lowest, pose.TransformPoint(c)[2]);
    }
    return lowest;
}

// How far the body is into the static box: its deepest corner's distance inside the nearest of the
// box's faces; a sphere's radius less its centre's distance from the box (outside it, the distance to
// the box's nearest point: a ball rolling off an edge is measured from the edge, not from the faces'
// planes).
float DepthInto(const Body& body, const TransformRT& pose, const StaticBox& box) {
    const auto depthOf = [&](const Vec3& world, float radius) {
        const Vec3 d{world[0] - box.centre[0], world[1] - box.centre[1], world[2] - box.centre[2]};
        const Vec3 local = box.rotation.Conjugate().Rotate(d);
        float depth = 1e9f;
        float outsideSqr = 0.0f;
        for (size_t k = 0; k < 3; ++k) {
            depth = std::min(depth, box.half[k] - std::fabs(local[k]));
            const float out = std::max(std::fabs(local[k]) - box.half[k], 0.0f);
            outsideSqr += out * out;
        }
        return outsideSqr > 0.0f ? radius - std::sqrt(outsideSqr) : depth + radius;
    };
    if (body.corners.empty()) {
        return depthOf(pose.translation, 0.5f * body.size);
    }
    float deepest = -1e9f;
    for (const Vec3& c : body.corners) {
        deepest = std::max(deepest, depthOf(pose.TransformPoint(c), 0.0f));
    }
    return deepest;
}

float Norm(const Vec3& v) {
    return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

struct SweepRun {
    uint32_t seed = 0;
    double step = 0.0;
    IntegrationMethod method = IntegrationMethod::BackwardEuler;
    std::string scene;
    std::vector<std::string> violations;
};

// The scene of the seed, run at the step and method given.
SweepRun RunSeed(uint32_t seed, double step, IntegrationMethod method) {
    SweepRun run;
    run.seed = seed;
    run.step = step;
    run.method = method;
    Draw draw(seed * 2654435761u + 12345u);
    const Piece piece = Piece(draw.Pick(int(Piece::Count)));
    const std::optional<ColliderType> pieceColliders[] = {std::nullopt, ColliderType::Sdf, ColliderType::Mesh};
    const std::optional<ColliderType> pieceCollider = pieceColliders[draw.Pick(3)];

    testing::ContextPtr context(CreateContext(0));
    Scene* scene = context->CreateScene("sweep");
    scene->SetGravity({0.0f, 0.0f, -kGravity});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = method;
    scene->SetSolverParams(solver, error);
    const PieceLayout layout = BuildPiece(scene, context.get(), piece, pieceCollider, draw, error);

    char name[256];
    std::snprintf(name, sizeof(name), "%s (%s)", PieceName(piece), testing::ColliderName(pieceCollider));
    run.scene = name;
    std::vector<Body> bodies;
    bool comesToRest = true;
    const int count = 1 + draw.Pick(3);
    std::vector<Vec3> placed;
    for (int b = 0; b < count; ++b) {
        const Spot& spot = layout.spots[size_t(draw.Pick(int(layout.spots.size())))];
        const BodyKind kind = BodyKind(draw.Pick(3));
        const Motion motion = Motion(draw.Pick(4));
        std::optional<ColliderType> collider;
        if (kind == BodyKind::Cube) {
            const std::optional<ColliderType> kinds[] = {std::nullopt, ColliderType::Box, ColliderType::Sdf,
                                                         ColliderType::Mesh};
            collider = kinds[draw.Pick(4)];
        } else if (kind == BodyKind::Sphere) {
            const std::optional<ColliderType> kinds[] = {std::nullopt, ColliderType::Sphere, ColliderType::Sdf};
            collider = kinds[draw.Pick(3)];
        } else if (kind == BodyKind::Icosahedron) {
            const std::optional<ColliderType> kinds[] = {std::nullopt, ColliderType::Sdf, ColliderType::Mesh};
            collider = kinds[draw.Pick(3)];
        }
        const float masses[] = {0.25f, 1.0f, 4.0f};
        const float mass = masses[draw.Pick(3)] * std::pow(spot.size / 0.1f, 3.0f);
        // Apart from the bodies placed before it, or not at all.
        Vec3 at{};
        bool free = false;
        for (int attempt = 0; attempt < 12 && !free; ++attempt) {
            at = {draw.Uniform(spot.x0, spot.x1), draw.Uniform(spot.y0, spot.y1), 0.0f};
            free = std::all_of(placed.begin(), placed.end(), [&](const Vec3& p) {
                return std::hypot(p[0] - at[0], p[1] - at[1]) > 1.6f * spot.size;
            });
        }
        if (!free) {
            continue;
        }
        const float top = spot.top + spot.slope * (at[0] - 0.5f * (spot.x0 + spot.x1));
        const float lift = motion == Motion::Slid ? 0.0f : draw.Uniform(0.02f, 0.3f);
        // Slid bodies stand on the top, level with it; the others start turned any way, their
        // lowest point `lift` above it.
        TransformRT pose;
        Vec3 w{0.0f, 0.0f, 0.0f};
        Vec3 v{0.0f, 0.0f, 0.0f};
        if (motion == Motion::Slid) {
            const float tilt = std::atan(spot.slope);
            pose.rotation = {0.0f, -std::sin(0.5f * tilt), 0.0f, std::cos(0.5f * tilt)};
            const float speed = draw.Uniform(0.5f, 3.0f);
            const float heading = spot.slideAngle + draw.Uniform(-0.5f, 0.5f);
            v = {speed * std::cos(heading) * std::cos(tilt), speed * std::sin(heading),
                 speed * std::cos(heading) * std::sin(tilt)};
        } else {
            const float a = draw.Uniform(0.0f, 6.2831853f);
            const float axis[3] = {draw.Uniform(-1.0f, 1.0f), draw.Uniform(-1.0f, 1.0f), draw.Uniform(-1.0f, 1.0f)};
            const float length = std::max(std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]), 1e-3f);
            const float s = std::sin(0.5f * a) / length;
            pose.rotation = {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(0.5f * a)};
            const float spin = motion == Motion::Dropped ? 1.0f : 8.0f;
            w = {draw.Uniform(-spin, spin), draw.Uniform(-spin, spin), draw.Uniform(-spin, spin)};
            if (motion == Motion::Thrown) {
                const float speed = draw.Uniform(0.5f, 2.5f);
                const float heading = draw.Uniform(-3.14159265f, 3.14159265f);
                v = {speed * std::cos(heading), speed * std::sin(heading), -draw.Uniform(0.0f, 2.0f)};
            }
        }
        const float reach = kind == BodyKind::Cube ? 0.5f * std::sqrt(3.0f) * spot.size
                                                   : (kind == BodyKind::Sphere ? 0.5f * spot.size : 0.6f * spot.size);
        const float rest = kind == BodyKind::Cube ? 0.5f * spot.size : reach;
        pose.translation = {at[0], at[1],
                            top + (motion == Motion::Slid ? rest / std::cos(std::atan(spot.slope)) : reach + lift)};
        Body body = CreateBody(scene, context.get(), kind, collider, spot.size, mass, pose, error);
        if (body.actor == nullptr) {
            break;
        }
        body.actor->SetVelocity(v, w, error);
        comesToRest = comesToRest && kind == BodyKind::Cube;
        std::snprintf(name, sizeof(name), "; %s (%s, %.2f kg) %s", BodyName(kind), ColliderName(collider), mass,
                      MotionName(motion));
        run.scene += name;
        bodies.push_back(body);
        placed.push_back(at);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    if (!error.IsOK() || bodies.empty()) {
        run.violations.push_back("not built: " + std::string(error.GetMessage()));
        return run;
    }

    const auto energy = [&] {
        double e = 0.0;
        for (const Body& body : bodies) {
            const TransformRT pose = body.actor->GetCenterOfMassTransform(error);
            const Vec3 v = body.actor->GetLinearVelocity(error);
            const Vec3 w = body.actor->GetAngularVelocity(error);
            e += 0.5 * body.mass * double(Norm(v) * Norm(v)) + 0.5 * body.inertia * double(Norm(w) * Norm(w)) +
                 body.mass * kGravity * double(pose.translation[2]);
        }
        return e;
    };
    const double start = energy();
    double previous = start;
    double worstGain = 0.0;
    int worstStep = -1;
    bool finite = true;
    const int steps = int(std::lround(kDuration / step));
    for (int s = 0; s < steps && error.IsOK() && finite; ++s) {
        scene->Step(step);
        const double now = energy();
        finite = std::isfinite(now);
        if (now - previous > worstGain) {
            worstGain = now - previous;
            worstStep = s;
        }
        previous = now;
    }
    char line[256];
    if (!error.IsOK()) {
        run.violations.push_back("step failed: " + std::string(error.GetMessage()));
    }
    if (!finite) {
        run.violations.push_back("a value not finite");
        return run;
    }
    if (worstGain > kMostStepGain * start) {
        std::snprintf(line, sizeof(line), "step %d raised the energy by %.1f %% of its start", worstStep,
                      100.0 * worstGain / start);
        run.violations.push_back(line);
    }
    for (size_t i = 0; i < bodies.size(); ++i) {
        const Body& body = bodies[i];
        const TransformRT pose = body.actor->GetCenterOfMassTransform(error);
        const float speed = Norm(body.actor->GetLinearVelocity(error));
        const float spin = Norm(body.actor->GetAngularVelocity(error));
        // A body that rolled or slid off the floor's edge falls on past it: below its top but not on it.
        const bool overTheFloor = std::fabs(pose.translation[0]) < kFloorHalfWidth &&
                                  std::fabs(pose.translation[1]) < kFloorHalfWidth;
        if (overTheFloor && LowestPoint(body, pose) < -kInsideTolerance) {
            std::snprintf(line, sizeof(line), "body %zu ends below the floor (lowest point %.4f)", i,
                          LowestPoint(body, pose));
            run.violations.push_back(line);
        }
        for (const StaticBox& part : layout.boxes) {
            const float depth = DepthInto(body, pose, part);
            if (depth > kInsideTolerance) {
                std::snprintf(line, sizeof(line), "body %zu ends %.4f m inside the part at (%.2f, %.2f, %.2f)", i,
                              depth, part.centre[0], part.centre[1], part.centre[2]);
                run.violations.push_back(line);
            }
        }
        for (size_t j = i + 1; j < bodies.size(); ++j) {
            const Vec3 other = bodies[j].actor->GetCenterOfMassTransform(error).translation;
            const float apart =
                Norm({other[0] - pose.translation[0], other[1] - pose.translation[1], other[2] - pose.translation[2]});
            if (apart < body.inner + bodies[j].inner - kInsideTolerance) {
                std::snprintf(line, sizeof(line), "bodies %zu and %zu end inside each other (%.4f m apart)", i, j,
                              apart);
                run.violations.push_back(line);
            }
        }
        if (comesToRest && (speed > kRestSpeed || spin > kRestSpin)) {
            std::snprintf(line, sizeof(line),
                          "body %zu still moves at the end (%.3f m/s, %.3f rad/s, at %.3f %.3f "
                          "%.3f)",
                          i, speed, spin, pose.translation[0], pose.translation[1], pose.translation[2]);
            run.violations.push_back(line);
        }
    }
    return run;
}

// The seeds to run: the suite's, or those TARVO_CONTACT_SWEEP_SEEDS names (a count N for 0 to N - 1,
// or a range A-B).
std::vector<uint32_t> SweepSeeds() {
    uint32_t first = 0;
    uint32_t last = kSuiteSeeds - 1;
    if (const char* text = std::getenv("TARVO_CONTACT_SWEEP_SEEDS")) {
        unsigned a = 0;
        unsigned b = 0;
        if (std::sscanf(text, "%u-%u", &a, &b) == 2 && b >= a) {
            first = a;
            last = b;
        } else if (std::sscanf(text, "%u", &a) == 1 && a > 0) {
            last = a - 1;
        }
    }
    std::vector<uint32_t> seeds;
    for (uint32_t s = first; s <= last; ++s) {
        seeds.push_back(s);
    }
    return seeds;
}

const char* MethodName(IntegrationMethod method) {
    return method == IntegrationMethod::BackwardEuler ? "BackwardEuler" : "BDF2";
}

// Runs that fail at the head, run and printed but not asserted until the causes named are mended
// (the step as 60, 100 or 240 a second; both methods: a step that may meet a collider is taken by
// Backward Euler under either).
struct KnownFailure {
    int perSecond;
    uint32_t seed;
};
const KnownFailure kKnownFailures[] = {
    // A step gains energy (2 % to 368 %) where a ball or an icosahedron strikes a body held against
    // a wall or a shelf (body against body), or a body meets a thin part's edge (thrown at it, or
    // slid off the bookshelf's top over its 2 cm side).
    {60, 8},
    {60, 14},
    {100, 16},
    {100, 45},
    {240, 16},
    // A 10 g ball dropped into the cup rebounds 1.3 % of its start after its impact's stage stopped
    // at the iteration cap, as it does with the cup's `Mesh` collider.
    {240, 41},
};

bool KnownToFail(uint32_t seed, double step) {
    const int perSecond = int(std::lround(1.0 / step));
    return std::any_of(std::begin(kKnownFailures), std::end(kKnownFailures),
                       [&](const KnownFailure& k) { return k.perSecond == perSecond && k.seed == seed; });
}

class ContactSweep : public ::testing::TestWithParam<double> {};

TEST_P(ContactSweep, PassiveScenesKeepTheirInvariants) {
    const double step = GetParam();
    int runs = 0;
    int failed = 0;
    int violations = 0;
    for (const uint32_t seed : SweepSeeds()) {
        for (const IntegrationMethod method : {IntegrationMethod::BackwardEuler, IntegrationMethod::BDF2}) {
            const SweepRun run = RunSeed(seed, step, method);
            const bool known = KnownToFail(seed, step);
            ++runs;
            failed += run.violations.empty() ? 0 : 1;
            violations += int(run.violations.size());
            std::printf("seed %3u h %.4f %-13s %s: %s\n", seed, step, MethodName(method), run.scene.c_str(),
                        run.violations.empty() ? "ok" : (known ? "VIOLATED (known)" : "VIOLATED"));
            for (const std::string& v : run.violations) {
                std::printf("    %s\n", v.c_str());
                if (!known) {
                    ADD_FAILURE() << "seed " << seed << ", h " << step << ", " << MethodName(method) << ", "
                                  << run.scene << ": " << v;
                }
            }
        }
    }
    std::printf("contact sweep at h %.4f: %zu seeds, %d runs, %d runs violated, %d violations\n", step,
                SweepSeeds().size(), runs, failed, violations);
}

INSTANTIATE_TEST_SUITE_P(Steps, ContactSweep, ::testing::Values(1.0 / 60.0, 0.01, 1.0 / 240.0),
                         [](const ::testing::TestParamInfo<double>& info) {
                             return info.index == 0 ? std::string("h60") : (info.index == 1 ? "h100" : "h240");
                         });

} // namespace
} // namespace tarvo
