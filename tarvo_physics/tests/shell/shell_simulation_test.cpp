/*
 * Tests the shell solver at three levels: single functions on hand-made vectors, whole sheets
 * stepped in a scene, and the body assembly checked against finite differences. The scene tests
 * compare displacements with closed-form backward Euler motion or a hanging shape. The assembly
 * tests take no step: they write a random state straight into the registry's components, call the
 * assembly and read its objective, residual or Hessian back from the same entity. Their helpers
 * restore the displacements after each probe, so successive probes start from one state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

#include "shell/shell_sheets.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "actor/tarvo_common_components.h"
#include "scene/tarvo_scene_impl.h"
#include "shell/tarvo_shell_assembly.h"
#include "system/tarvo_simulation.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Column = Matrix<float, -1, 1>;

// ---- external forces

TEST(ShellExternalForces, ForceTriplesSingleEntriesAndTheRootRotation) {
    Column u(6);
    u.SetZero();
    u[5] = -0.5f; // node 1 displaced by (0, 0, -0.5)
    // Clears the residual and objective before the call, so what a case reads afterwards comes
    // from that call alone.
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
    // The objective gains minus the work of the force: -(-10 * -0.5) = -5. The residual is its
    // gradient, minus the force, hence +10 at entry 5.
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
    // Half the angle goes into the quaternion: sin 45 and cos 45 degrees are both sqrt(0.5), in
    // the order x, y, z, w.
    const float s = std::sqrt(0.5f);
    turned.rotation = Quaternion{0.0f, 0.0f, s, s};
    // Forces are given in world axes and the residual is in the actor's, so a lone entry on dof 0
    // can land on another component of the same node. Here it moves entirely to dof 1.
    run({0}, {10.0f}, turned, obj, res);
    EXPECT_NEAR(res[0], 0.0f, 1e-5f);
    EXPECT_NEAR(res[1], 10.0f, 1e-5f); // the residual is minus the local force (0, -10, 0)
    // Nothing requested, or nothing to apply: nothing changes.
    CExternalForces forces;
    forces.dofs = {0};
    forces.forces = {1.0f};
    // Both outputs are optional, and null for both is a valid call even with a force present.
    shell::AddExternalForces(forces, TransformRT{}, shell::ConstFloatColumn(u.Data(), u.Rows()), nullptr, nullptr);
    double untouched = 7.0;
    CExternalForces none;
    shell::AddExternalForces(none, TransformRT{}, shell::ConstFloatColumn(u.Data(), u.Rows()), &untouched, nullptr);
    // The starting value 7 tells an objective left alone from one reset to zero, which a start at
    // 0 could not.
    EXPECT_EQ(untouched, 7.0);
}

// ---- a sheet in a scene

using Sheet = testing::SquareSheet;
Sheet MakeSheet(int n, float side, float height) {
    return testing::MakeSquareSheet(n, side, height);
}

// Gives each test its own context and a scene that integrates with backward Euler, the scheme
// behind the closed-form displacements expected below. It also holds the shortcuts from a public
// Actor to its registry components.
class ShellSimulationTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(2));
        _scene = _context->CreateScene("shells");
        // Changes one field of the scene's current settings and writes the whole set back, so the
        // other settings keep their values.
        SolverParams solver = _scene->GetSolverParams();
        solver.integrationMethod = IntegrationMethod::BackwardEuler;
        Error error;
        _scene->SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // The material is 1 mm thick with density 200, so a sheet weighs 0.2 kg per square metre; the
    // mass expectations rest on this. Failures are recorded without ending the test, so a caller
    // that needs the actor checks the pointer itself.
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
    // The downcast reaches the implementation's registry, which lets tests read and write
    // components that the public Scene interface does not offer here.
    Registry& Reg() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }
    static entt::entity EntityOf(Actor* actor) { return static_cast<entt::entity>(actor->GetHandle().GetEntityValue()); }
    // Returns a copy, three floats per node, measured from the rest positions: a node's place is
    // sheet.nodes plus this. Being a copy, it keeps its values when the component is overwritten,
    // which Objective and Residual rely on to restore the state.
    std::vector<float> Displacements(Actor* actor) {
        const auto& u = Reg().get<shell::ShellDisplacement>(EntityOf(actor));
        return std::vector<float>(u.Data(), u.Data() + u.Size());
    }

    testing::ContextPtr _context;
    // A plain pointer that the fixture never deletes; _context is the owning member.
    Scene* _scene = nullptr;
};

TEST_F(ShellSimulationTest, ASheetFallsFreelyWithItsMass) {
    const Sheet sheet = MakeSheet(5, 0.4f, 1.0f);
    Actor* actor = CreateSheet(sheet, true);
    ASSERT_NE(actor, nullptr);
    Error error;
    // 0.16 square metres at 0.2 kg each make 0.032 kg.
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
    // With h = 0.01 and 20 steps the expected fall is 10 * 0.0001 * 210 = 0.21 m. The continuous
    // law would give 0.2 m, so the 0.1 % tolerance also tells backward Euler from exact free fall.
    const std::vector<float> u = Displacements(actor);
    for (size_t i = 0; i < u.size(); i += 3) {
        EXPECT_NEAR(u[i], 0.0f, 1e-5f) << i / 3;
        EXPECT_NEAR(u[i + 2], expected, 1e-3 * std::abs(expected)) << i / 3;
    }
    // The query is registered after the last step, so it has to be computed at once: the positions
    // are read below with no further step.
    const QueryHandle query = actor->RegisterQueryAndCompute(QueryType::NodePositions, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    (void)query;
    const Span<const float> positions = actor->GetNodePositions(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(positions.size(), sheet.nodes.size());
    // Entry 2 is the height of node 0, which started at 1 m and ends near 0.79 m. Query positions
    // are absolute, unlike the displacements above.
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
    // Equal forces would accelerate the lighter rim nodes more and stretch the sheet. Scaling by
    // lumped mass gives every node the same 9 / m. The lumped values are stored per dof, hence the
    // index 3 * node.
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
    // The sheet weighs 0.04 * 0.2 = 0.008 kg, so it accelerates at 1125 m/s^2 and after ten steps
    // has moved 1125 * 0.0001 * 55 = 6.19 m.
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
    const int n = 41;
    const Sheet sheet = MakeSheet(n, 1.0f, 0.6f);
    Actor* actor = CreateSheet(sheet, true, 3.0f);
    ASSERT_NE(actor, nullptr);
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    std::vector<int> pinned;
    std::vector<float> where;
    // MakeSquareSheet numbers nodes row by row from y = -side / 2, so ids 0 to n - 1 are the
    // pinned edge. The targets are their own rest positions, which holds them at zero
    // displacement.
    for (int i = 0; i < n; ++i) {
        pinned.push_back(i);
        where.insert(where.end(), {sheet.nodes[3 * i], sheet.nodes[3 * i + 1], sheet.nodes[3 * i + 2]});
    }
    Error error;
    actor->AddPersistentBoundaryConditionNodesWorld(pinned, where, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Six seconds let the swing die out: a damping rate of 3 per second shrinks small swings
    // roughly as exp(-1.5 t), to about 1e-4 of their size by the end.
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
        // The drop is measured from the pinned height of 0.6 m. The lower bound catches a sheet
        // still swinging or curled, the upper one a membrane that stretches too much. With y near
        // -0.5 the free edge also hangs directly under the pinned one.
        EXPECT_GT(0.6f - z, 0.998f) << i;
        EXPECT_LT(0.6f - z, 1.004f) << i;
        EXPECT_NEAR(y, -0.5f, 0.02f) << i;
    }
}

// ---- the body assembly against finite differences

class ShellAssemblyTest : public ShellSimulationTest {
protected:
    // Prepares a state in which every term of the assembly is non-zero: a 5 x 5 node sheet, 75
    // dofs, with gravity, both dampings, external forces and random displacements and velocities.
    // A term that vanished here would escape the derivative checks.
    void SetUp() override {
        ShellSimulationTest::SetUp();
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        _actor = CreateSheet(MakeSheet(5, 0.4f, 0.0f), true);
        ASSERT_NE(_actor, nullptr);
        _e = EntityOf(_actor);
        auto& material = Reg().get<CShellMaterialParams>(_e);
        material.massDampingCoefficient = 0.5f;
        material.stiffnessDampingCoefficient = 0.002f;
        // No step runs in these tests, so the stage's step size is set by hand; the inertia and
        // damping terms divide by it.
        Reg().get<CTimeIntegratorState>(_e).stageStepSize = 0.01f;
        // The fixed seed makes the state repeat from run to run. Offsets of up to 4 mm are 4 % of
        // the 0.1 m node spacing, enough to strain the sheet without folding its triangles over.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> small(-0.004f, 0.004f);
        for (float* slice : {Reg().get<shell::ShellDisplacement>(_e).Data(),
                             Reg().get<shell::ShellDisplacementStageStart>(_e).Data(),
                             Reg().get<shell::ShellVelocityStageStart>(_e).Data()}) {
            for (int i = 0; i < 75; ++i) {
                slice[i] = small(random);
            }
        }
        _direction.resize(75);
        for (float& v : _direction) {
            // Scales the draws to the range -1 to 1, so t bounds how far a probe moves any
            // coordinate.
            v = small(random) / 0.004f;
        }
        Error error;
        // Dofs 3 to 5 are the whole of node 1, and 40 is the y component of node 13 alone, so both
        // a full triple and a lone entry are assembled.
        _actor->SetExternalForcesOnDofs(std::vector<int>{3, 4, 5, 40}, std::vector<float>{1.0f, -2.0f, 0.5f, 3.0f},
                                        error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // The objective at u + t d.
    double Objective(float t) {
        std::vector<float> saved = Displacements(_actor);
        float* u = Reg().get<shell::ShellDisplacement>(_e).Data();
        for (int i = 0; i < 75; ++i) {
            u[i] = saved[size_t(i)] + t * _direction[size_t(i)];
        }
        AssemblyParams params;
        params.assembleObjective = true;
        EXPECT_TRUE(shell::AssembleBody(params, Reg(), _e));
        std::copy(saved.begin(), saved.end(), u);
        return Reg().get<CActorSnle>(_e).objective;
    }
    // The residual at u + t d.
    std::vector<double> Residual(float t) {
        std::vector<float> saved = Displacements(_actor);
        float* u = Reg().get<shell::ShellDisplacement>(_e).Data();
        for (int i = 0; i < 75; ++i) {
            u[i] = saved[size_t(i)] + t * _direction[size_t(i)];
        }
        AssemblyParams params;
        params.assembleResidual = true;
        EXPECT_TRUE(shell::AssembleBody(params, Reg(), _e));
        std::copy(saved.begin(), saved.end(), u);
        const auto& r = Reg().get<CActorSnle>(_e).fullResidual;
        return std::vector<double>(r.Data(), r.Data() + r.Rows());
    }
    // H d with the Hessian assembled at u.
    std::vector<double> HessianTimesDirection() {
        AssemblyParams params;
        params.assembleDResidual = true;
        EXPECT_TRUE(shell::AssembleBody(params, Reg(), _e));
        const auto& H = std::get<OwningBlockSparseMatrix<3>>(Reg().get<CActorSnle>(_e).fullDResidual);
        std::vector<double> out(75, 0.0);
        // Each block row is one row-major strip of three scalar rows across its blocks.
        for (size_t r = 0; r + 1 < H._ptr.size(); ++r) {
            const int first = H._ptr[r];
            const int n = H._ptr[r + 1] - first;
            for (int k = 0; k < n; ++k) {
                const int c = H._idx[size_t(first + k)];
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j < 3; ++j) {
                        // A block row's strip starts at 9 * first, and each scalar row in it is 3n
                        // long. For first = 2, n = 3, k = 1, i = 2, j = 0 the index is 18 + 2 * 9
                        // + 3 + 0 = 39.
                        const float v = H._v[size_t(9 * first + i * 3 * n + 3 * k + j)];
                        out[3 * r + i] += double(v) * _direction[size_t(3 * c + j)];
                    }
                }
            }
        }
        return out;
    }

    Actor* _actor = nullptr;
    entt::entity _e{};
    std::vector<float> _direction;
};

TEST_F(ShellAssemblyTest, TheResidualIsTheObjectivesGradient) {
    // Inertia, mass and stiffness damping, gravity, membrane and bending, external forces.
    const float t = 1e-4f;
    // A central difference, whose error shrinks with t squared. It should equal the gradient's dot
    // product with the direction, so this one number covers all 75 dofs.
    const double difference = (Objective(t) - Objective(-t)) / (2.0 * t);
    const std::vector<double> g = Residual(0.0f);
    double directional = 0.0;
    for (int i = 0; i < 75; ++i) {
        directional += g[size_t(i)] * _direction[size_t(i)];
    }
    EXPECT_NEAR(directional, difference, 1e-3 * std::abs(difference));
    // The external forces are in: without them the gradient changes by exactly their values.
    _actor->ClearExternalForces();
    const std::vector<double> free = Residual(0.0f);
    // The displacements are the same in both assemblies, so everything but the external force
    // cancels. The residual holds minus the force: the 3 on dof 40 shows as -3, the -2 on dof 4 as
    // +2.
    EXPECT_NEAR(g[40] - free[40], -3.0, 1e-4);
    EXPECT_NEAR(g[4] - free[4], 2.0, 1e-4);
}

TEST_F(ShellAssemblyTest, TheHessianIsTheResidualsDerivative) {
    // The bending Hessian is a Gauss-Newton one: leave bending out and check inertia, damping and
    // membrane, stiffness damping included.
    auto& material = Reg().get<CShellMaterialParams>(_e);
    // Removes the Rayleigh-like share of bending and makes the remaining stiffness negligible, so
    // the approximate bending Hessian cannot show in the comparison.
    material.bendingAlpha = 0.0f;
    material.bendingBeta = 1e-12f;
    const float t = 1e-4f;
    const std::vector<double> plus = Residual(t);
    const std::vector<double> minus = Residual(-t);
    const std::vector<double> Hd = HessianTimesDirection();
    double error = 0.0;
    double norm = 0.0;
    // The error is measured over the whole vector, so components near zero are not each held to a
    // relative tolerance of their own.
    for (int i = 0; i < 75; ++i) {
        const double fd = (plus[size_t(i)] - minus[size_t(i)]) / (2.0 * t);
        error += (fd - Hd[size_t(i)]) * (fd - Hd[size_t(i)]);
        norm += Hd[size_t(i)] * Hd[size_t(i)];
    }
    EXPECT_LT(std::sqrt(error), 1e-3 * std::sqrt(norm));
}

TEST_F(ShellAssemblyTest, WithTheExactBendingHessianChosenTheHessianIsTheResidualsDerivativeWithBending) {
    // A stiff sheet bent well away from flat over a long stage, so bending outweighs the mass
    // part and the bending moments' second-derivative terms count.
    auto& material = Reg().get<CShellMaterialParams>(_e);
    material.bendingAlpha = 0.5f;
    material.bendingBeta = 1.0f;
    material.massDampingCoefficient = 0.0f;
    material.stiffnessDampingCoefficient = 0.0f;
    // The mass part scales with one over the step squared: 1e4 at the fixture's 0.01, but 1 at
    // this step, so it no longer drowns the bending.
    Reg().get<CTimeIntegratorState>(_e).stageStepSize = 1.0f;
    float* u = Reg().get<shell::ShellDisplacement>(_e).Data();
    for (int i = 0; i < 25; ++i) {
        // Node i lies in column i % 5, 0.1 m apart, so x runs from about 0 to 0.4 and the far
        // column rises by about 0.3 * 0.16 = 0.048 m.
        const float x = u[3 * i] + float(i % 5) * 0.1f;
        u[3 * i + 2] += 0.3f * x * x;
    }
    // Returns the relative distance between the assembled Hessian and the residual's finite
    // difference, along the random direction. Since the probes restore the displacements, both
    // calls compare at the same bent state.
    const auto mismatch = [&](bool exact) {
        SolverParams solver = _scene->GetSolverParams();
        solver.experimentalEval.exactBendingHessian = exact;
        Error error;
        _scene->SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        const float t = 1e-4f;
        const std::vector<double> plus = Residual(t);
        const std::vector<double> minus = Residual(-t);
        const std::vector<double> Hd = HessianTimesDirection();
        double squared = 0.0;
        double norm = 0.0;
        for (int i = 0; i < 75; ++i) {
            const double fd = (plus[size_t(i)] - minus[size_t(i)]) / (2.0 * t);
            squared += (fd - Hd[size_t(i)]) * (fd - Hd[size_t(i)]);
            norm += Hd[size_t(i)] * Hd[size_t(i)];
        }
        return std::sqrt(squared) / std::sqrt(norm);
    };
    // The approximate Hessian has to miss by far more than the exact one. Without that second
    // bound the test would also pass if bending were too weak to matter or the setting changed
    // nothing.
    const double gaussNewton = mismatch(false);
    const double exact = mismatch(true);
    EXPECT_LT(exact, 1e-3);
    EXPECT_GT(gaussNewton, 10.0 * exact);
}

TEST_F(ShellAssemblyTest, TheMassPartOfTheHessianIsOneOverHSquaredPlusTheDampingRate) {
    // Sets both parameters on each call, so the order of calls does not matter, and returns a copy
    // because the next assembly writes to the same matrix.
    const auto hessianAt = [&](float h, float massDamping) {
        Reg().get<CShellMaterialParams>(_e).massDampingCoefficient = massDamping;
        Reg().get<CTimeIntegratorState>(_e).stageStepSize = h;
        AssemblyParams params;
        params.assembleDResidual = true;
        shell::AssembleBody(params, Reg(), _e);
        const auto& H = std::get<OwningBlockSparseMatrix<3>>(Reg().get<CActorSnle>(_e).fullDResidual);
        return std::vector<float>(H._v.begin(), H._v.end());
    };
    Reg().get<CShellMaterialParams>(_e).stiffnessDampingCoefficient = 0.0f;
    // Compared entry by entry with the Hessian's values, which needs both matrices to store their
    // blocks in the same order; the size check below guards part of that.
    const auto& mass = Reg().get<CMassMatrix>(_e).values;
    for (const float alpha : {0.0f, 0.5f}) {
        const std::vector<float> a = hessianAt(0.01f, alpha);
        const std::vector<float> b = hessianAt(0.02f, alpha);
        ASSERT_EQ(a.size(), mass.size());
        // The elastic part is the same at both steps (the stiffness damping rate changes, so it is
        // switched off); what is left is the mass coefficient's change.
        const double expected = (1e4 - 2.5e3) + (alpha > 0.0f ? alpha / 0.01 - alpha / 0.02 : 0.0);
        double worst = 0.0;
        for (size_t k = 0; k < a.size(); ++k) {
            // For alpha = 0 the factor is 10000 - 2500 = 7500; for alpha = 0.5 the damping adds 50
            // - 25, giving 7525.
            worst = std::max(worst, std::abs(double(a[k] - b[k]) - expected * mass[k]));
        }
        EXPECT_LT(worst, 2e-2) << alpha;
    }
}

TEST(ShellStageSystems, ADivergedStageKeepsTheStageStartAndAZeroIncrementIsTheSolution) {
    CTimeIntegratorState state;
    state.stageStepSize = 0.5f;
    state.stageIndex = 0;
    shell::ShellDisplacementStageStart stageStart(3);
    shell::ShellVelocityStageStart stageStartVelocity(3);
    stageStartVelocity.Data()[2] = -4.0f;
    shell::ShellDisplacement current(3);
    shell::ShellVelocity velocity(2); // resized to the displacements
    CIntegrationDisplacementSlices displacements(3);
    shell::ShellVelocitySlices velocities(3);
    // Each slice list gets one entry, the slot that stageIndex 0 selects.
    displacements.stages.emplace_back(3);
    velocities.stages.emplace_back(3);
    current.Data()[0] = 1.0f;
    stageStart.Data()[0] = 0.5f;
    CConvergenceStatus status;
    shell::EntityPostStage(shell::ShellFilter{}, status, state, stageStart, stageStartVelocity, current, velocity,
                           displacements, velocities);
    ASSERT_EQ(velocity.Size(), 3);
    // The velocity is the displacement since the stage start over the step: (1 - 0.5) / 0.5 = 1.
    EXPECT_FLOAT_EQ(velocity.Data()[0], 1.0f);
    EXPECT_FLOAT_EQ(displacements.stages[0].Data()[0], 1.0f);
    // A diverged stage must discard its result everywhere: the current displacement and velocity
    // and the copies stored for the stage all return to the stage start's values.
    status.stageStatus = ConvergenceStatus::Diverged;
    shell::EntityPostStage(shell::ShellFilter{}, status, state, stageStart, stageStartVelocity, current, velocity,
                           displacements, velocities);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(current.Data()[i], stageStart.Data()[i]);
        EXPECT_EQ(velocity.Data()[i], stageStartVelocity.Data()[i]);
        EXPECT_EQ(displacements.stages[0].Data()[i], stageStart.Data()[i]);
        EXPECT_EQ(velocities.stages[0].Data()[i], stageStartVelocity.Data()[i]);
    }
    // After a Newton update: the solution plus a zero increment is the solution.
    const float x[] = {9.0f, 1.0f, 2.0f, 3.0f};
    const float dx[] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    CDofOffset offset;
    // The pose and dof offsets are separate because they index different vectors: the actor's
    // solution is x[1] to x[3], its increment dx[2] to dx[4]. The 9 in x[0] lies before the actor
    // and would show an offset that was ignored.
    offset.poseOffset = 1;
    offset.dofsOffset = 2;
    CActorDofInfo info;
    info.dofsSize = 3;
    info.poseSize = 3;
    // Both start empty, so the calls must size them to the actor's three values before writing.
    shell::ShellDisplacement bySolution(0);
    shell::ShellDisplacement byIncrement(0);
    shell::EntityPostNewSolution(ConstDenseVectorViewOf<float>(x, 4), shell::ShellFilter{}, offset, info, bySolution);
    shell::EntityPostNewIncrement(ConstDenseVectorViewOf<float>(x, 4), ConstDenseVectorViewOf<float>(dx, 5),
                                  shell::ShellFilter{}, offset, info, byIncrement);
    ASSERT_EQ(bySolution.Size(), 3);
    ASSERT_EQ(byIncrement.Size(), 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(bySolution.Data()[i], x[i + 1]);
        EXPECT_EQ(byIncrement.Data()[i], bySolution.Data()[i]);
    }
}

} // namespace
} // namespace tarvo
