// Rods touching the world through their segments: a rod dropped across a box drapes over it, and
// many rods on one box step alike whatever the worker count.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "rod/tarvo_rod.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

// The static box: 0.2 m along x, 1 m along y and z, its base on z = 0.
constexpr float kHalfWidth = 0.1f;
constexpr float kHalfDepth = 0.5f;
constexpr float kTop = 1.0f;

// A 0.5 m rod of `nodes` nodes along x from x = -0.25 at (y, z), of the drape's material made
// stiffer in bending, under gravity.
experimental::RodActorParams StiffRodAcross(Context* context, int nodes, float y, float z, Error& error) {
    std::vector<Vec3> line;
    for (int i = 0; i < nodes; ++i) {
        line.push_back({-0.25f + 0.5f * float(i) / float(nodes - 1), y, z});
    }
    experimental::RodActorParams params;
    params.name = "rod";
    params.shape = experimental::CreatePolylineShape(context, Span<const Vec3>(line.data(), line.size()),
                                                     Span<const Vec3>(), false, error);
    params.material = testing::DrapeRodMaterial();
    params.material.flexuralStiffness = {1.0f, 1.0f};
    params.hasGravity = true;
    return params;
}

// How far a point lies inside the box (0 outside).
float DepthInBox(const Vec3& p) {
    const float dx = kHalfWidth - std::abs(p[0]);
    const float dy = kHalfDepth - std::abs(p[1]);
    const float dz = std::min(kTop - p[2], p[2]);
    return std::max(0.0f, std::min({dx, dy, dz}));
}

// Rods of `nodes` nodes, 1 m long along x and centred over the box at the given y, falling from
// `drop` above its top.
struct RodsOnABox {
    RodsOnABox(int workers, const std::vector<float>& rows, int nodes, float drop) : context(CreateContext(workers)) {
        scene = testing::SceneOverBox(context.get(), "drape", {-kHalfWidth, -kHalfDepth, 0.0f},
                                      {2 * kHalfWidth, 2 * kHalfDepth, kTop});
        Error error;
        for (const float y : rows) {
            std::vector<Vec3> line;
            for (int i = 0; i < nodes; ++i) {
                line.push_back({-0.5f + float(i) / float(nodes - 1), y, kTop + drop});
            }
            Actor* rod = experimental::CreateRodActor(scene, testing::DrapeRod(context.get(), line, error), error);
            EXPECT_NE(rod, nullptr) << error.GetMessage();
            rods.push_back(entt::entity(rod->GetHandle().GetEntityValue()));
        }
    }

    entt::basic_registry<entt::entity>& Reg() { return static_cast<SceneImpl*>(scene)->GetRegistry(); }
    // Node positions of rod r (world frame: the rods have no root offset).
    std::vector<Vec3> Nodes(size_t r) {
        const auto& polyline = Reg().get<CPolylineMesh>(rods[r]);
        const auto& u = Reg().get<CRodPose<TimeStep::Current>>(rods[r]).value.displacements;
        std::vector<Vec3> out;
        for (int i = 0; i < polyline.NumNodes(); ++i) {
            const Vec3& x = polyline.nodes[size_t(i)];
            out.push_back({x[0] + u[4 * i], x[1] + u[4 * i + 1], x[2] + u[4 * i + 2]});
        }
        return out;
    }
    // The deepest node or two-point Gauss point of rod r inside the box.
    float Deepest(size_t r) {
        const std::vector<Vec3> x = Nodes(r);
        const float g = 0.7886751f;
        float deepest = 0.0f;
        for (size_t i = 0; i < x.size(); ++i) {
            deepest = std::max(deepest, DepthInBox(x[i]));
            if (i + 1 < x.size()) {
                for (const float a : {g, 1.0f - g}) {
                    const Vec3 q{a * x[i][0] + (1 - a) * x[i + 1][0], a * x[i][1] + (1 - a) * x[i + 1][1],
                                 a * x[i][2] + (1 - a) * x[i + 1][2]};
                    deepest = std::max(deepest, DepthInBox(q));
                }
            }
        }
        return deepest;
    }
    std::vector<float> Displacements() {
        std::vector<float> out;
        for (const entt::entity e : rods) {
            const auto& u = Reg().get<CRodPose<TimeStep::Current>>(e).value.displacements;
            out.insert(out.end(), u.Data(), u.Data() + u.Rows());
        }
        return out;
    }

    testing::ContextPtr context;
    Scene* scene = nullptr;
    std::vector<entt::entity> rods;
};

// Returns the final node positions (none when a check stopped it).
std::vector<Vec3> ExpectTheRodDrapesOverABox(bool exactHessian) {
    RodsOnABox drape(2, {0.0f}, 51, 0.05f);
    if (exactHessian) {
        SolverParams solver = drape.scene->GetSolverParams();
        solver.experimentalEval.exactBendingHessian = true;
        Error error;
        drape.scene->SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        if (!error.IsOK()) {
            return {};
        }
    }
    float deepest = 0.0f;
    for (int k = 0; k < 600; ++k) {
        drape.scene->Step(0.005);
        deepest = std::max(deepest, drape.Deepest(0));
    }
    EXPECT_LT(deepest, 2e-3f);
    const std::vector<Vec3> x = drape.Nodes(0);
    // Both ends hang well below the top, outside the box, and the rod stays across it.
    for (const size_t end : {size_t(0), size_t(50)}) {
        EXPECT_LT(x[end][2], kTop - 0.15f) << end;
        EXPECT_GT(std::abs(x[end][0]), kHalfWidth) << end;
    }
    EXPECT_LT(std::abs(x[25][0]), 1e-3f);
    // It rests on the box's two top edges, and the hanging ends bend the span between them up as
    // a beam under end moments M: the middle rises M a^2 / (2 EI) less the 5 w (2a)^4 / (384 EI)
    // of the span's own weight, a = half the span.
    for (const size_t edge : {size_t(20), size_t(30)}) {
        EXPECT_NEAR(x[edge][2], kTop, 3e-3f) << edge;
    }
    const double w = 0.1 * 9.81;
    const double ds = 1.0 / 50.0;
    double moment = 0.0;
    for (size_t i = 0; i < 20; ++i) {
        moment += w * (i == 0 ? 0.5 * ds : ds) * (-kHalfWidth - x[i][0]);
    }
    const double ei = 0.01;
    const double a = kHalfWidth;
    const double rise = moment * a * a / (2 * ei) - 5 * w * std::pow(2 * a, 4) / (384 * ei);
    EXPECT_GT(rise, 0.01);
    EXPECT_NEAR(x[25][2] - kTop, rise, 0.2 * rise);
    return x;
}

// The same drape whichever bending and twisting Hessian Newton uses.
TEST(RodDrape, ARodDrapesOverABox) {
    std::vector<std::vector<Vec3>> finals;
    for (const bool exactHessian : {false, true}) {
        SCOPED_TRACE(exactHessian ? "exact bending Hessian" : "Gauss-Newton bending Hessian");
        finals.push_back(ExpectTheRodDrapesOverABox(exactHessian));
    }
    // The setting reaches the rod: its Newton steps, and so the rounding of the drape, differ.
    ASSERT_EQ(finals[0].size(), finals[1].size());
    ASSERT_FALSE(finals[0].empty());
    EXPECT_NE(std::memcmp(finals[0].data(), finals[1].data(), finals[0].size() * sizeof(Vec3)), 0);
}

// The contact terms of a rod on a static box go into the rod's own banded block, so its ILU(0)
// stays exact: conjugate gradients capped at two iterations a solve step the lying rod as an
// uncapped solve does, while block Jacobi capped alike does not. The automatic solver factors
// the island in its band (contact included), as LDLT does, bit for bit.
TEST(RodDrape, TwoPcgIterationsSolveTheRodOnTheBox) {
    const auto run = [](LinearSolverType type, PreconditionerType preconditioner, int maxIter) {
        RodsOnABox drape(2, {0.0f}, 51, 0.01f);
        SolverParams solver = drape.scene->GetSolverParams();
        EXPECT_EQ(solver.linearSolver.solverType, LinearSolverType::Auto);
        solver.linearSolver.solverType = type;
        solver.linearSolver.preconditionerType = preconditioner;
        solver.linearSolver.maxIter = maxIter;
        Error error;
        drape.scene->SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        float deepest = 0.0f;
        for (int k = 0; k < 60; ++k) {
            drape.scene->Step(0.005);
            deepest = std::max(deepest, drape.Deepest(0));
        }
        return std::make_pair(deepest, drape.Displacements());
    };
    const auto distance = [](const std::vector<float>& a, const std::vector<float>& b) {
        float d = 0.0f;
        for (size_t i = 0; i < a.size(); ++i) {
            d = std::max(d, std::abs(a[i] - b[i]));
        }
        return d;
    };
    const auto [touched, uncapped] = run(LinearSolverType::CG, PreconditionerType::PerActor, 1000);
    // The rod reached the box and pressed into it a little.
    ASSERT_GT(touched, 0.0f);
    EXPECT_LT(touched, 2e-3f);
    EXPECT_LT(distance(run(LinearSolverType::CG, PreconditionerType::PerActor, 2).second, uncapped), 1e-4f);
    EXPECT_GT(distance(run(LinearSolverType::CG, PreconditionerType::BlockJacobi, 2).second, uncapped), 1e-2f);
    const std::vector<float> direct = run(LinearSolverType::LDLT, PreconditionerType::None, -1).second;
    EXPECT_LT(distance(direct, uncapped), 1e-4f);
    EXPECT_EQ(run(LinearSolverType::Auto, PreconditionerType::PerActor, 2).second, direct);
}

// 32 rods along the box's depth, each touching it after a few steps: every worker count steps
// without a deadlock, and two runs at one count agree bit for bit.
TEST(RodDrape, ManyRodsOnOneBoxRepeatOnAnyWorkerCount) {
    std::vector<float> rows;
    for (int r = 0; r < 32; ++r) {
        rows.push_back(-0.465f + 0.03f * float(r));
    }
    const auto run = [&rows](int workers) {
        RodsOnABox pile(workers, rows, 21, 0.01f);
        for (int k = 0; k < 40; ++k) {
            pile.scene->Step(0.005);
        }
        // Every rod reached the box and rests on it: its lowest node over the top is on the top.
        for (size_t r = 0; r < rows.size(); ++r) {
            float lowest = kTop + 1.0f;
            for (const Vec3& p : pile.Nodes(r)) {
                if (std::abs(p[0]) <= kHalfWidth) {
                    lowest = std::min(lowest, p[2]);
                }
            }
            EXPECT_LT(lowest, kTop + 3e-3f) << r;
            EXPECT_LT(pile.Deepest(r), 2e-3f) << r;
        }
        return pile.Displacements();
    };
    for (const int workers : {1, 2, 8, 16}) {
        const std::vector<float> first = run(workers);
        const std::vector<float> second = run(workers);
        ASSERT_EQ(first.size(), second.size());
        EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0) << workers;
    }
}

// A rod dropped across a dynamic box resting on the ground: the rod's samples find the box, the
// pair is solved in the island's shared contact block, and both come to rest, the box on the
// ground and the rod across its top.
TEST(RodDrape, ARodRestsOnABodyThatRestsOnTheGround) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = testing::SceneOnGround(context.get(), "stack");
    Error error;
    RigidActorParams body;
    body.name = "box";
    body.shape = testing::BoxSurfaceShape(context.get(), {-0.1f, -0.1f, -0.1f}, {0.2f, 0.2f, 0.2f}, error);
    body.colliderType = ColliderType::Box;
    body.mass = 1.0f;
    body.worldFromLocal.translation = {0.0f, 0.0f, 0.1f};
    Actor* box = scene->CreateRigidActor(body, error);
    ASSERT_NE(box, nullptr) << error.GetMessage();
    experimental::RodActorParams params = StiffRodAcross(context.get(), 21, 0.0f, 0.22f, error);
    params.segmentElementType = SegmentElementType::P1Q2;
    Actor* rod = experimental::CreateRodActor(scene, params, error);
    ASSERT_NE(rod, nullptr) << error.GetMessage();
    for (int k = 0; k < 200; ++k) {
        scene->Step(0.005);
    }
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const auto& u =
        registry.get<CRodPose<TimeStep::Current>>(entt::entity(rod->GetHandle().GetEntityValue())).value.displacements;
    const TransformRT at = box->GetCenterOfMassTransform(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_NEAR(at.translation[2], 0.1f, 3e-3f);
    // The middle node lies on the box's top, 0.2 above the ground.
    EXPECT_NEAR(0.22f + u[4 * 10 + 2], 0.2f, 3e-3f);
    EXPECT_NE(scene->GetSolverStats().worstConvergenceStatus, 3);
}

// A 0.15 m cube of 0.1 kg dropped onto the middle of two parallel rods held at their ends: the
// cube's samples touch the rods' point clouds (nodes, or the Gauss points of a second segment
// discretization) and it comes to rest on them; without a point cloud nothing holds it. (The node
// points, 5 cm apart with radius 1 cm, are too sparse for the cube's samples: it slips between.)
struct CubeOnRods {
    const char* name;
    ColliderType collider;
    bool sampledSegments;
};

class CubeOnTwoRods : public ::testing::TestWithParam<CubeOnRods> {};

TEST_P(CubeOnTwoRods, RestsOnTheirPointCloudsOrFallsThrough) {
    const CubeOnRods& c = GetParam();
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = testing::BackwardEulerScene(context.get(), "cube on rods");
    Error error;
    for (const float y : {-0.04f, 0.04f}) {
        experimental::RodActorParams params = StiffRodAcross(context.get(), 11, y, 0.1f, error);
        params.colliderType = c.collider;
        params.pointCloud.radius = 0.01f;
        params.pointCloud.hashTableLoadFactor = 2.0f;
        params.pointCloud.useSegmentQuadraturePoints = c.sampledSegments;
        params.pointCloud.segmentElementType = 2;
        Actor* rod = experimental::CreateRodActor(scene, params, error);
        ASSERT_NE(rod, nullptr) << error.GetMessage();
        // Both end nodes where they are.
        const int ends[6] = {0, 1, 2, 40, 41, 42};
        const float at[6] = {-0.25f, y, 0.1f, 0.25f, y, 0.1f};
        rod->AddPersistentBoundaryConditionDofsWorld(Span<const int>(ends, 6), Span<const float>(at, 6), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    RigidActorParams body;
    body.name = "cube";
    body.shape = testing::BoxSurfaceShape(context.get(), {-0.075f, -0.075f, -0.075f}, {0.15f, 0.15f, 0.15f}, error);
    body.mass = 0.1f;
    // No collider of its own, so only its samples (16 on each face triangle) can hold it up.
    body.colliderType = ColliderType::None;
    body.boundaryElementType = ActorBoundaryElementType::ExperimentalP1Q16;
    body.worldFromLocal.translation = {0.0f, 0.0f, 0.25f + 0.075f};
    Actor* cube = scene->CreateRigidActor(body, error);
    ASSERT_NE(cube, nullptr) << error.GetMessage();
    const double h = 0.005;
    float lowest = 1.0f;
    for (int k = 0; k < 400; ++k) {
        scene->Step(h);
        lowest = std::min(lowest, cube->GetCenterOfMassTransform(error).translation[2] - 0.075f);
        if (c.collider == ColliderType::None && k == 199) {
            EXPECT_LT(lowest, 0.0f);
            return;
        }
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_GT(lowest, 0.08f);
    const NdArray<float, 3> v = cube->GetLinearVelocity(error);
    EXPECT_LT(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1e-3f);
    EXPECT_NE(scene->GetSolverStats().worstConvergenceStatus, 3);
}

INSTANTIATE_TEST_SUITE_P(Colliders, CubeOnTwoRods,
                         ::testing::Values(CubeOnRods{"SegmentPoints", ColliderType::PointCloud, true},
                                           CubeOnRods{"None", ColliderType::None, false}),
                         [](const ::testing::TestParamInfo<CubeOnRods>& info) { return std::string(info.param.name); });

// A rod made from a tube, with the tube as its contact surface, comes to rest on the ground on
// the tube: its axis a radius above the plane, the tube's lowest vertices on it.
TEST(RodDrape, ATubeRestsOnItsSurface) {
    testing::ContextPtr context(CreateContext(2));
    Scene* scene = testing::SceneOnGround(context.get(), "tube");
    Error error;
    const float radius = 0.02f;
    std::vector<Vec3> line;
    for (int i = 0; i < 21; ++i) {
        line.push_back({0.5f * float(i) / 20.0f, 0.0f, 0.05f});
    }
    const ModelData model = experimental::GenerateTubularRodModelData(line, {}, radius, 8, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    experimental::RodActorParams params;
    params.name = "tube";
    params.shape = context->CreateModelShape(model, error);
    params.material = testing::DrapeRodMaterial();
    params.material.flexuralStiffness = {1.0f, 1.0f};
    params.hasGravity = true;
    params.useVisualMeshContact = true;
    params.boundaryElementType = ActorBoundaryElementType::P1Q3;
    Actor* tube = experimental::CreateRodActor(scene, params, error);
    ASSERT_NE(tube, nullptr) << error.GetMessage();
    tube->RegisterQuery(QueryType::VisualNodePositions, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int k = 0; k < 200; ++k) {
        scene->Step(0.005);
    }
    auto& registry = static_cast<SceneImpl*>(scene)->GetRegistry();
    const entt::entity e = entt::entity(tube->GetHandle().GetEntityValue());
    const auto& u = registry.get<CRodPose<TimeStep::Current>>(e).value.displacements;
    for (int i = 0; i < 21; ++i) {
        EXPECT_NEAR(0.05f + u[4 * i + 2], radius, 3e-3f) << i;
    }
    const Span<const float> vertices = tube->GetVisualNodePositions(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    float lowest = 1.0f;
    for (size_t v = 0; v < vertices.size() / 3; ++v) {
        lowest = std::min(lowest, vertices[3 * v + 2]);
    }
    EXPECT_GT(lowest, -2e-3f);
    EXPECT_LT(lowest, 3e-3f);
}

} // namespace
} // namespace tarvo
