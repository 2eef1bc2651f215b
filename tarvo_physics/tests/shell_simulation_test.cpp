#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_common_components.h"
#include "tarvo_scene_impl.h"
#include "tarvo_shell_assembly.h"
#include "tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Column = Matrix<float, -1, 1>;

// ---- external forces

TEST(ShellExternalForces, ForceTriplesSingleEntriesAndTheRootRotation) {
    Column u(6);
    u.SetZero();
    u[5] = -0.5f; // node 1 displaced by (0, 0, -0.5)
    const auto run = [&](std::vector<int32_t> dofs, std::vector<float> values, const TransformRT& root, double& obj,
                         Column& res) {
        CExternalForces forces;
        forces.dofs = std::move(dofs);
        forces.forces = std::move(values);
        res = Column(6);
        res.SetZero();
        obj = 0.0;
        shell::FloatColumn view(res.Data(), res.Rows());
        shell::AddExternalForces(forces, root, shell::ConstFloatColumn(u.Data(), u.Rows()), &obj, &view);
    };
    double obj = 0.0;
    Column res;
    run({3, 4, 5}, {0.0f, 0.0f, -10.0f}, TransformRT{}, obj, res);
    EXPECT_DOUBLE_EQ(obj, -5.0);
    EXPECT_FLOAT_EQ(res[5], 10.0f);
    EXPECT_FLOAT_EQ(res[3], 0.0f);
    EXPECT_FLOAT_EQ(res[2], 0.0f);
    // The same three entries in another order: one component at a time, same result.
    double objShuffled = 0.0;
    Column resShuffled;
    run({5, 3, 4}, {-10.0f, 0.0f, 0.0f}, TransformRT{}, objShuffled, resShuffled);
    EXPECT_DOUBLE_EQ(objShuffled, obj);
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(resShuffled[i], res[i]) << i;
    }
    // Root turned 90 degrees about z: world x is the actor's -y.
    TransformRT turned;
    const float s = std::sqrt(0.5f);
    turned.rotation = Quaternion{0.0f, 0.0f, s, s};
    run({0}, {10.0f}, turned, obj, res);
    EXPECT_NEAR(res[0], 0.0f, 1e-5f);
    EXPECT_NEAR(res[1], 10.0f, 1e-5f); // the residual is minus the local force (0, -10, 0)
    // Nothing requested, or nothing to apply: nothing changes.
    CExternalForces forces;
    forces.dofs = {0};
    forces.forces = {1.0f};
    shell::AddExternalForces(forces, TransformRT{}, shell::ConstFloatColumn(u.Data(), u.Rows()), nullptr, nullptr);
    double untouched = 7.0;
    CExternalForces none;
    shell::AddExternalForces(none, TransformRT{}, shell::ConstFloatColumn(u.Data(), u.Rows()), &untouched, nullptr);
    EXPECT_EQ(untouched, 7.0);
}

// ---- a sheet in a scene

// An n x n node square sheet of side `side` in the plane z = height, centred on the origin, cut
// into triangles with alternating diagonals.
struct Sheet {
    std::vector<float> nodes;
    std::vector<int> triangles;
};
Sheet MakeSheet(int n, float side, float height) {
    Sheet sheet;
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            sheet.nodes.insert(sheet.nodes.end(), {side * (float(i) / float(n - 1) - 0.5f),
                                                   side * (float(j) / float(n - 1) - 0.5f), height});
        }
    }
    for (int j = 0; j + 1 < n; ++j) {
        for (int i = 0; i + 1 < n; ++i) {
            const int a = j * n + i;
            const int b = a + 1;
            const int c = a + n;
            const int d = c + 1;
            if ((i + j) % 2 == 0) {
                sheet.triangles.insert(sheet.triangles.end(), {a, b, d, a, d, c});
            } else {
                sheet.triangles.insert(sheet.triangles.end(), {a, b, c, b, d, c});
            }
        }
    }
    return sheet;
}

class ShellSimulationTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _scene = _context->CreateScene("shells");
        SolverParams solver = _scene->GetSolverParams();
        solver.integrationMethod = IntegrationMethod::BackwardEuler;
        Error error;
        _scene->SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    Actor* CreateSheet(const Sheet& sheet, bool gravity, float massDamping = 0.0f) {
        Error error;
        const ShapeHandle shape = _context->CreateTriMeshShape(sheet.nodes, sheet.triangles, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        experimental::ShellActorParams params;
        params.shape = shape;
        params.material = experimental::ShellMaterialParamsFrom3dIsotropic(1e6f, 0.3f, 200.0f, 0.001f, error);
        params.material.massDampingCoefficient = massDamping;
        params.hasGravity = gravity;
        Actor* actor = experimental::CreateShellActor(_scene, params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }
    Registry& Reg() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }
    static entt::entity EntityOf(Actor* actor) { return static_cast<entt::entity>(actor->GetHandle().GetEntityValue()); }
    std::vector<float> Displacements(Actor* actor) {
        const auto& u = Reg().get<shell::ShellDisplacement>(EntityOf(actor));
        return std::vector<float>(u.Data(), u.Data() + u.Size());
    }

    testing::ContextPtr _context;
    Scene* _scene = nullptr;
};

TEST_F(ShellSimulationTest, ASheetFallsFreelyWithItsMass) {
    const Sheet sheet = MakeSheet(5, 0.4f, 1.0f);
    Actor* actor = CreateSheet(sheet, true);
    ASSERT_NE(actor, nullptr);
    Error error;
    EXPECT_NEAR(actor->GetMass(error), 0.4f * 0.4f * 0.2f, 1e-6f);
    _scene->SetGravity({0.0f, 0.0f, -10.0f});
    const double h = 0.01;
    const int steps = 20;
    for (int k = 0; k < steps; ++k) {
        _scene->Step(h);
    }
    // Backward Euler free fall: v_k = -g h k, z_k = -g h^2 k (k + 1) / 2; an unstressed sheet
    // falls as one body.
    const double expected = -10.0 * h * h * steps * (steps + 1) / 2.0;
    const std::vector<float> u = Displacements(actor);
    for (size_t i = 0; i < u.size(); i += 3) {
        EXPECT_NEAR(u[i], 0.0f, 1e-5f) << i / 3;
        EXPECT_NEAR(u[i + 2], expected, 1e-3 * std::abs(expected)) << i / 3;
    }
    const QueryHandle query = actor->RegisterQueryAndCompute(QueryType::NodePositions, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    (void)query;
    const Span<const float> positions = actor->GetNodePositions(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(positions.size(), sheet.nodes.size());
    EXPECT_NEAR(positions[2], 1.0 + expected, 1e-3);
}

TEST_F(ShellSimulationTest, WithoutGravityAnExternalForceMovesTheSheetItsOwnWay) {
    const Sheet sheet = MakeSheet(3, 0.2f, 0.0f);
    Actor* actor = CreateSheet(sheet, false);
    ASSERT_NE(actor, nullptr);
    Error error;
    // A force along +x on every node in proportion to its lumped mass, 9 N in all: the whole sheet
    // accelerates at 9 / m without deforming.
    const auto& lumped = Reg().get<CLumpedMassMatrix>(EntityOf(actor));
    std::vector<int> dofs;
    std::vector<float> forces;
    for (int node = 0; node < 9; ++node) {
        dofs.push_back(3 * node);
        forces.push_back(9.0f * lumped.values[size_t(3 * node)] / actor->GetMass(error));
    }
    actor->SetExternalForcesOnDofs(dofs, forces, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const float mass = actor->GetMass(error);
    const double h = 0.01;
    for (int k = 0; k < 10; ++k) {
        _scene->Step(h);
    }
    const double expected = 9.0 / mass * h * h * 10 * 11 / 2.0;
    const std::vector<float> u = Displacements(actor);
    for (size_t i = 0; i < u.size(); i += 3) {
        EXPECT_NEAR(u[i], expected, 1e-3 * expected) << i / 3;
        EXPECT_NEAR(u[i + 1], 0.0f, 1e-5f);
        EXPECT_NEAR(u[i + 2], 0.0f, 1e-5f);
    }
}

TEST_F(ShellSimulationTest, ASheetPinnedAlongOneEdgeHangsItsLength) {
    // A 1 m sheet pinned along y = -0.5 and released horizontal swings down and hangs, stretched a
    // little by its own weight; bending keeps it a sheet, mass damping lets it settle.
    const int n = 11;
    const Sheet sheet = MakeSheet(n, 1.0f, 0.6f);
    Actor* actor = CreateSheet(sheet, true, 3.0f);
    ASSERT_NE(actor, nullptr);
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    std::vector<int> pinned;
    std::vector<float> where;
    for (int i = 0; i < n; ++i) {
        pinned.push_back(i);
        where.insert(where.end(), {sheet.nodes[3 * i], sheet.nodes[3 * i + 1], sheet.nodes[3 * i + 2]});
    }
    Error error;
    actor->AddPersistentBoundaryConditionNodesWorld(pinned, where, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int k = 0; k < 6 * 120; ++k) {
        _scene->Step(1.0 / 120.0);
    }
    const std::vector<float> u = Displacements(actor);
    for (int i = 0; i < n; ++i) {
        // Pinned nodes stay put.
        EXPECT_NEAR(u[3 * i + 2], 0.0f, 1e-5f);
        // The free edge hangs its length below the pinned one.
        const int free = (n - 1) * n + i;
        const float z = sheet.nodes[3 * free + 2] + u[3 * free + 2];
        const float y = sheet.nodes[3 * free + 1] + u[3 * free + 1];
        EXPECT_GT(0.6f - z, 0.998f) << i;
        EXPECT_LT(0.6f - z, 1.004f) << i;
        EXPECT_NEAR(y, -0.5f, 0.02f) << i;
    }
}

} // namespace
} // namespace tarvo
