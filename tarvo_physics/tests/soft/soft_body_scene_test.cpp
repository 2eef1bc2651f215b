/*
 * Builds small tetrahedral soft actors in a real scene, advances them with Step or calls the body
 * assembly directly, and compares what the registry's components then hold with closed-form or
 * finite-difference values. The fixtures share one context and one scene: MakeScene has to run
 * before Create, and a later MakeScene ends the life of the actors and entities made before it.
 * Tests that step the scene read displacements, velocities, solver status and queries afterwards.
 * Tests that assemble by hand must first write a positive stage length into the time integrator
 * state, which a step would otherwise supply.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/allocation_count.h"
#include "testing/context_fixtures.h"
#include "testing/soft_meshes.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"

// Soft bodies in a scene: the body terms through the island's Newton step, against what the
// continuum says (free fall, damping, patch test, rotations, a clamped beam), and the soft
// queries.

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;

using testing::PeerCube;
using testing::SixTetBlock;
using testing::TetMesh;

// Fills the parameters of three models whatever the type, and leaves the other models at their
// defaults; type alone selects the model. The fibre direction (0.6, 0.8, 0) has unit length, since
// 0.36 + 0.64 = 1.
SoftMaterialParams MaterialOf(SoftMaterialType type) {
    SoftMaterialParams p;
    p.type = type;
    p.activeNeoHookean.activeAnisotropic.alpha = 5e4f;
    p.activeNeoHookean.activeAnisotropic.anisoDir = {0.6f, 0.8f, 0.0f};
    p.activeShapeTargetingArap.stiffness = 5e4f;
    p.arap.stiffness = 5e4f;
    return p;
}

// Fixture that owns a context with one scene and offers mass-weighted readings of a body straight
// from its components. The readings do not go through the actor's queries, so they need no
// registration and are current right after a step.
class SoftBodySceneTest : public testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        MakeScene(2);
    }

    // Can be called again within a test, as the beam solves do. The raw scene pointer is cleared
    // first because the context it came from is about to be replaced. Actor pointers, entities and
    // component references from the earlier scene must not be used afterwards.
    void MakeScene(int workers) {
        _scene = nullptr;
        _context.reset(CreateContext(workers));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("soft"));
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        SolverParams solver = _scene->GetSolverParams();
        // The closed forms below for free fall and mass damping are those of backward Euler, so
        // another integrator would fail these tests even if it were more accurate.
        solver.integrationMethod = IntegrationMethod::BackwardEuler;
        // A direct factorisation keeps the tolerance of an iterative linear solver out of the
        // comparisons.
        solver.linearSolver.solverType = LinearSolverType::LDLT;
        solver.nonLinearSolver.maxIter = 10;
        solver.nonLinearSolver.relTol = 1e-7f;
        Error error;
        _scene->SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }

    Registry& Reg() { return _scene->GetRegistry(); }
    // Meaningful only with the registry of the scene that made the actor; the handle's entity
    // value carries no check of that.
    static entt::entity EntityOf(Actor* actor) {
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // Reports a failure with EXPECT, since an ASSERT cannot be used in a function that returns a
    // value. The pointer is returned even then, so callers check it for null before they use it.
    // With inertia false the body is solved statically.
    Actor* Create(const TetMesh& mesh, const SoftMaterialParams& material, bool inertia = true) {
        Error error;
        const ShapeHandle shape = _context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
        SoftActorParams params;
        params.name = "jelly";
        params.shape = shape;
        params.material = material;
        params.hasInertia = inertia;
        Actor* actor = experimental::CreateSoftActor(_scene, params, {}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }

    // Mass-weighted world centre and kinetic energy from the nodes, in double.
    NdArray<double, 3> WorldCentre(entt::entity e) {
        // The lumped mass holds three entries per node, one per axis, so entry 3n is the mass of
        // node n and the array's length sets the number of nodes.
        const auto& lumped = Reg().get<CLumpedMassMatrix>(e).values;
        const float* X = Reg().get<CSimplicialMesh>(e).mesh->GetCoordinates().data()->data();
        const float* u = Reg().get<soft::SoftDisplacement>(e).Data();
        const TransformRT& root = Reg().get<CRootTransform>(e).worldFromLocal;
        NdArray<double, 3> sum{};
        double mass = 0.0;
        for (size_t n = 0; 3 * n < lumped.size(); ++n) {
            const NdArray<float, 3> local{X[3 * n] + u[3 * n], X[3 * n + 1] + u[3 * n + 1], X[3 * n + 2] + u[3 * n + 2]};
            // Displacements are stored in the body's local frame, so the root transform has to be
            // applied before positions are averaged; without it, motion carried by the root would
            // be missed.
            const NdArray<float, 3> world = root.TransformPoint(local);
            for (int i = 0; i < 3; ++i) {
                sum[i] += double(lumped[3 * n]) * world[i];
            }
            mass += lumped[3 * n];
        }
        return {sum[0] / mass, sum[1] / mass, sum[2] / mass};
    }
    // Sums half m v squared over single degrees of freedom. A rotation of the frame leaves that
    // sum unchanged, so the velocities can be used as they are stored.
    double KineticEnergy(entt::entity e) {
        const auto& lumped = Reg().get<CLumpedMassMatrix>(e).values;
        const float* v = Reg().get<soft::SoftVelocity>(e).Data();
        double sum = 0.0;
        for (size_t k = 0; k < lumped.size(); ++k) {
            sum += 0.5 * double(lumped[k]) * double(v[k]) * double(v[k]);
        }
        return sum;
    }
    // Momentum divided by mass, from the velocities as stored, without the root transform. The
    // result can be compared with a world velocity as long as the root is not rotated.
    NdArray<double, 3> MeanVelocity(entt::entity e) {
        const auto& lumped = Reg().get<CLumpedMassMatrix>(e).values;
        const float* v = Reg().get<soft::SoftVelocity>(e).Data();
        NdArray<double, 3> sum{};
        double mass = 0.0;
        for (size_t k = 0; k < lumped.size(); ++k) {
            sum[k % 3] += double(lumped[k]) * v[k];
            // A node's mass appears once per axis; counting it only at the x entries keeps the
            // total from coming out three times too large.
            mass += k % 3 == 0 ? lumped[k] : 0.0f;
        }
        return {sum[0] / mass, sum[1] / mass, sum[2] / mass};
    }

    // Owns the scene that _scene points to, so the two are replaced together in MakeScene.
    testing::ContextPtr _context;
    SceneImpl* _scene = nullptr;
};

// ---- motion

TEST_F(SoftBodySceneTest, AFreeCubeFallsAsBackwardEulerSaysAndStaysUnstrained) {
    Actor* actor = Create(PeerCube(4), MaterialOf(SoftMaterialType::NeoHookean));
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    Error error;
    // Registered before the first step because the energy is refreshed by steps; a read before any
    // refresh returns 0 with an error.
    actor->RegisterQuery(QueryType::ElasticEnergy, error);
    const double h = 1.0 / 240.0, g = 9.81;
    const double mass = actor->GetMass(error);
    const double z0 = WorldCentre(e)[2];
    // Kinetic plus potential energy before the first step, the reference for the loss checked in
    // the loop.
    double previousEnergy = KineticEnergy(e) + mass * g * z0;
    // mu V of the default material: the scale of its elastic energy.
    const double muV = 1e5 / (2.0 * 1.45) * 0.125;
    for (int n = 1; n <= 100; ++n) {
        _scene->Step(h);
        const NdArray<double, 3> centre = WorldCentre(e);
        // Backward Euler updates the velocity first and moves with the new one, so step k falls by
        // g h^2 k and the sum to n is g h^2 n (n + 1) / 2. The first step falls 9.81 / 57600 =
        // 1.70e-4 m, twice the continuous g h^2 / 2.
        const double expected = z0 - g * h * h * n * (n + 1) / 2.0;
        ASSERT_NEAR(centre[2], expected, 1e-5 * std::abs(z0)) << n;
        EXPECT_NEAR(centre[0], 0.25, 1e-6);
        EXPECT_NEAR(actor->GetElasticEnergy(error), 0.0f, 1e-6 * muV) << n;
        const double total = KineticEnergy(e) + mass * g * centre[2];
        // Step n gains m g^2 h^2 (2n - 1) / 2 of kinetic energy and gives up m g^2 h^2 n of
        // potential energy. The difference, m g^2 h^2 / 2, does not depend on n, so one constant
        // serves for the whole fall.
        EXPECT_NEAR(previousEnergy - total, mass * g * g * h * h / 2.0, 0.01 * mass * g * g * h * h / 2.0) << n;
        previousEnergy = total;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // 100 steps: 0.8645 m down.
    EXPECT_NEAR(z0 - WorldCentre(e)[2], g * h * h * 5050.0, 1e-5 * g * h * h * 5050.0);
}

TEST_F(SoftBodySceneTest, MassDampingSlowsAFreeBodyGeometricallyAndStiffnessDampingLeavesATranslationAlone) {
    // Without gravity, damping is the only thing left that could change the mean velocity.
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    SoftMaterialParams damped = MaterialOf(SoftMaterialType::NeoHookean);
    damped.massDampingCoefficient = 2.0f;
    SoftMaterialParams stiff = MaterialOf(SoftMaterialType::NeoHookean);
    stiff.stiffnessDampingCoefficient = 0.05f;
    stiff.stiffnessDampingIncludeGeometricTerm = true;
    // Both cubes start in the same place in one scene, so the expected velocities also require
    // that the two bodies do not act on each other.
    Actor* a = Create(PeerCube(3), damped);
    Actor* b = Create(PeerCube(3), stiff);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // No component is zero, since the tolerances below are relative and would shrink to nothing at
    // a zero component.
    const NdArray<float, 3> v0{1.0f, 0.5f, -0.25f};
    Error error;
    a->SetVelocity(v0, {}, error);
    b->SetVelocity(v0, {}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const double h = 1.0 / 240.0;
    for (int n = 1; n <= 20; ++n) {
        _scene->Step(h);
        // Implicit damping divides the velocity by 1 + alpha h in a step. With alpha = 2 and h =
        // 1/240 that is 1.00833, and after 20 steps the factor is 0.8471. The continuous decay
        // exp(-1/6) would give 0.8465, which the tolerance of 1e-5 tells apart.
        const double factor = std::pow(1.0 + 2.0 * h, -n);
        const NdArray<double, 3> va = MeanVelocity(EntityOf(a));
        const NdArray<double, 3> vb = MeanVelocity(EntityOf(b));
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(va[i], v0[i] * factor, 1e-5 * std::abs(v0[i] * factor)) << n;
            // A uniform translation has no strain rate, so stiffness damping must leave this
            // body's velocity as it was set.
            EXPECT_NEAR(vb[i], v0[i], 1e-5 * std::abs(v0[i])) << n;
        }
    }
}

// ---- the actor's block

// Entry (r, c) of a 3 x 3 block-sparse matrix.
float BlockEntry(const OwningBlockSparseMatrix<3>& m, int r, int c) {
    // The scalar row r lies in block row r / 3, whose blocks occupy positions first to first +
    // count - 1 of the index array.
    const int row = r / 3;
    const int first = m._ptr[size_t(row)];
    const int count = m._ptr[size_t(row) + 1] - first;
    for (int p = 0; p < count; ++p) {
        if (m._idx[size_t(first + p)] == c / 3) {
            // Values are stored by scalar row across the whole block row, not block by block. With
            // first = 0 and count = 4, entry (1, 5) found at p = 1 is at 1 * 12 + 3 * 1 + 2 = 17.
            return m._v[size_t(9 * first + (r % 3) * 3 * count + 3 * p + c % 3)];
        }
    }
    // A block outside the sparsity pattern counts as zero, so the finite differences also check
    // that no coupling is missing from the pattern.
    return 0.0f;
}

// Checks two links of one chain by central differences: the residual against the objective, and
// the Hessian against the residual. Mass damping, stiffness damping and its geometric term are all
// switched on so that their derivatives are covered too.
TEST_F(SoftBodySceneTest, TheAssembledBlockIsTheDerivativeOfItsObjective) {
    SoftMaterialParams material = MaterialOf(SoftMaterialType::NeoHookean);
    material.massDampingCoefficient = 0.5f;
    material.stiffnessDampingCoefficient = 0.01f;
    material.stiffnessDampingIncludeGeometricTerm = true;
    Actor* actor = Create(SixTetBlock(2, 2, 2, {0.3f, 0.3f, 0.3f}), material);
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    // Eight cells of six tetrahedra give 48 elements, small enough to perturb the degrees of
    // freedom one at a time.
    ASSERT_EQ(Reg().get<CLocal2GlobalMap>(e).value.GetNumElements(), 48);
    auto& current = Reg().get<soft::SoftDisplacement>(e);
    auto& stageStart = Reg().get<soft::SoftDisplacementStageStart>(e);
    auto& velocity = Reg().get<soft::SoftVelocityStageStart>(e);
    // No step runs in this test, so the stage length has to be written by hand; the assembly
    // refuses a length of zero.
    Reg().get<CTimeIntegratorState>(e).stageStepSize = 0.02f;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const int n = current.Size();
    // The current displacement, the displacement at the start of the stage and the velocity all
    // differ. At rest the inertia and damping terms would vanish, and errors in their derivatives
    // could not show.
    for (int k = 0; k < n; ++k) {
        current.Data()[k] = 0.01f * unit(rng);
        stageStart.Data()[k] = current.Data()[k] + 0.003f * unit(rng);
        velocity.Data()[k] = 0.1f * unit(rng);
    }
    auto& snle = Reg().get<CActorSnle>(e);
    const auto assemble = [&](bool hessian) {
        AssemblyParams params;
        params.assembleObjective = true;
        params.assembleResidual = true;
        params.assembleDResidual = hessian;
        EXPECT_TRUE(soft::AssembleBody(params, Reg(), e));
    };
    assemble(true);
    // Copied, because each later assembly overwrites the residual held in the actor's system.
    const std::vector<float> residual(snle.fullResidual.Data(), snle.fullResidual.Data() + n);
    const OwningBlockSparseMatrix<3> hessian = std::get<0>(snle.fullDResidual);
    // The largest entries set the scale of the tolerances. A tolerance relative to the single
    // entry would be impossible to meet where an entry is zero or nearly so.
    float rMax = 0.0f, hMax = 0.0f;
    for (int r = 0; r < n; ++r) {
        rMax = std::max(rMax, std::abs(residual[size_t(r)]));
        for (int c = 0; c < n; ++c) {
            hMax = std::max(hMax, std::abs(BlockEntry(hessian, r, c)));
        }
    }
    for (int c = 0; c < n; ++c) {
        const float u = current.Data()[c];
        const float step = 1e-4f;
        current.Data()[c] = u + step;
        assemble(false);
        const double ePlus = snle.objective;
        const std::vector<float> rPlus(snle.fullResidual.Data(), snle.fullResidual.Data() + n);
        current.Data()[c] = u - step;
        assemble(false);
        const double eMinus = snle.objective;
        // The width is taken from the perturbed values as floats round them, not as 2e-4, so that
        // rounding of u plus or minus the step does not enter the quotient.
        const float width = (u + step) - (u - step);
        // Put back before the next column is perturbed; otherwise the derivatives would be taken
        // at a state that drifts away from the one assembled at the start.
        current.Data()[c] = u;
        EXPECT_NEAR(residual[size_t(c)], (ePlus - eMinus) / width, 1e-3 * rMax) << c;
        for (int r = 0; r < n; ++r) {
            // The minus side is read straight from the system, which still holds the residual of
            // the last assembly, the one at u - step. Another assembly placed before this loop
            // would break the difference.
            EXPECT_NEAR(BlockEntry(hessian, r, c), (rPlus[size_t(r)] - snle.fullResidual.Data()[r]) / width,
                        1e-3f * hMax)
                << r << " " << c;
        }
    }
}

// Heap allocations of the calling thread in one full pass (objective, residual, Hessian) of each
// body, after a first pass.
long AllocationsOfAPass(Registry& registry, entt::entity e) {
    // The assembly needs a positive stage length; the value stays in the component after the
    // count.
    registry.get<CTimeIntegratorState>(e).stageStepSize = 0.01f;
    AssemblyParams params;
    params.assembleObjective = true;
    params.assembleResidual = true;
    params.assembleDResidual = true;
    soft::AssembleBody(params, registry, e);
    const long before = testing::ThreadAllocations();
    soft::AssembleBody(params, registry, e);
    return testing::ThreadAllocations() - before;
}

TEST_F(SoftBodySceneTest, APassAllocatesAsOftenWhateverTheElementCount) {
#ifndef TARVO_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under sanitizers";
#else
    SoftMaterialParams material = MaterialOf(SoftMaterialType::NeoHookean);
    material.stiffnessDampingCoefficient = 0.01f;
    std::vector<entt::entity> bodies;
    // With five tetrahedra to a cell these are 5, 40, 1080 and 5000 elements, so an allocation
    // made per element or per batch would show as a growing count.
    for (const int cells : {1, 2, 6, 10}) {
        bodies.push_back(EntityOf(Create(PeerCube(cells), material)));
    }
    // On this thread alone (5 to 5000 elements): the body operation's one function object.
    TaskScheduler::PushLocalSingleThreadedMode();
    std::vector<long> serial;
    for (const entt::entity e : bodies) {
        // The vector's own growth is not counted, since both readings of the counter are taken
        // inside the call.
        serial.push_back(AllocationsOfAPass(Reg(), e));
    }
    TaskScheduler::PopLocalSingleThreadedMode();
    for (const long count : serial) {
        EXPECT_EQ(count, serial[0]);
    }
    EXPECT_LE(serial[0], 2);
    // On the workers: the work state and the tasks besides; which of the tasks this thread ends
    // up running varies, the bound does not.
    for (const entt::entity e : bodies) {
        // A bound instead of an equality, and the same one for 5 as for 5000 elements.
        EXPECT_LE(AllocationsOfAPass(Reg(), e), 24);
    }
#endif
}

// Removes the body's tags one after another and assembles directly after each removal. The order
// matters: the later blocks rely on the stress and inertia terms already being off.
TEST_F(SoftBodySceneTest, TheMassPartOfTheHessianIsTheScaledMassMatrixAndTermsFollowTheTags) {
    SoftMaterialParams material = MaterialOf(SoftMaterialType::NeoHookean);
    material.massDampingCoefficient = 3.0f;
    Actor* actor = Create(PeerCube(2), material);
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    auto& snle = Reg().get<CActorSnle>(e);
    auto& values = std::get<0>(snle.fullDResidual)._v;
    const auto& mass = Reg().get<CMassMatrix>(e).values;
    const float h = 0.02f;
    Reg().get<CTimeIntegratorState>(e).stageStepSize = h;
    AssemblyParams hessianOnly;
    hessianOnly.assembleDResidual = true;

    // Without stress, only c_M M = (1 / h^2 + alpha / h) M, whatever the block held.
    Reg().remove<TagUseStress>(e);
    // A marker value, so that an entry the pass skipped or merely added to would stand out from
    // one it wrote.
    std::fill(values.begin(), values.end(), 7.0f);
    ASSERT_TRUE(soft::AssembleBody(hessianOnly, Reg(), e));
    const float cM = 1.0f / (h * h) + 3.0f / h;
    for (size_t k = 0; k < values.size(); ++k) {
        // With h = 0.02 the factor is 2500 + 150 = 2650. The comparison is exact and goes index by
        // index, so it needs the mass matrix and the Hessian to share one layout, and the factor
        // to be rounded as it is here.
        ASSERT_EQ(values[k], cM * mass[k]) << k;
    }
    // Without inertia either, c_M is 0: a Hessian pass leaves zeros (gravity has none).
    Reg().remove<TagUseInertia>(e);
    // Refilled with the marker, so that zeros afterwards can only have been written by the pass.
    std::fill(values.begin(), values.end(), 7.0f);
    soft::AssembleBody(hessianOnly, Reg(), e);
    EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](float v) { return v == 0.0f; }));
    // No term at all: the block is not touched.
    Reg().remove<TagUseGravity>(e);
    std::fill(values.begin(), values.end(), 7.0f);
    // The objective gets a marker too, since a body without terms must leave the scalar alone as
    // well as the matrix.
    snle.objective = 5.0;
    AssemblyParams all = hessianOnly;
    all.assembleObjective = true;
    all.assembleResidual = true;
    soft::AssembleBody(all, Reg(), e);
    EXPECT_EQ(values[0], 7.0f);
    EXPECT_EQ(snle.objective, 5.0);

    // Gravity alone, with the root turned 90 degrees about z: scene gravity (1, 0, 0) pulls the
    // body along local -y.
    Reg().emplace<TagUseGravity>(e);
    _scene->SetGravity({1.0f, 0.0f, 0.0f});
    const float s = std::sqrt(0.5f);
    Reg().get<CRootTransform>(e).worldFromLocal.rotation = Quaternion{0.0f, 0.0f, s, s};
    AssemblyParams residual;
    residual.assembleResidual = true;
    soft::AssembleBody(residual, Reg(), e);
    double sum[3] = {0.0, 0.0, 0.0};
    for (int k = 0; k < snle.fullResidual.Rows(); ++k) {
        // Summed over the nodes, the shape functions add up to one, so each axis yields the total
        // for the whole body however the mass is spread over the nodes.
        sum[k % 3] += snle.fullResidual.Data()[k];
    }
    // The residual is the gradient: minus the force, m g_L = m (0, -1, 0).
    Error error;
    const double m = actor->GetMass(error);
    EXPECT_NEAR(sum[0], 0.0, 1e-4 * m);
    EXPECT_NEAR(sum[1], m, 1e-4 * m);
    EXPECT_NEAR(sum[2], 0.0, 1e-4 * m);

    // A stage of length 0 is refused by assertion, and nothing is written.
    auto& reports = testing::RecordAssertions();
    Reg().get<CTimeIntegratorState>(e).stageStepSize = 0.0f;
    std::fill(values.begin(), values.end(), 7.0f);
    soft::AssembleBody(all, Reg(), e);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "A soft body is assembled only during a stage of positive length.");
    EXPECT_EQ(values[0], 7.0f);
}

// ---- the body's elasticity at exact states

TEST_F(SoftBodySceneTest, PatchTestAnAffineDisplacementGivesItsGradientEnergyAndBalancedInteriorNodes) {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const TetMesh mesh = PeerCube();
    for (const SoftMaterialType type : {SoftMaterialType::NeoHookean, SoftMaterialType::StVenantKirchhoff,
                                        SoftMaterialType::LinearElastic, SoftMaterialType::ActiveNeoHookean,
                                        SoftMaterialType::ActiveShapeTargetingArap, SoftMaterialType::Arap}) {
        Actor* actor = Create(mesh, MaterialOf(type));
        ASSERT_NE(actor, nullptr);
        const entt::entity e = EntityOf(actor);
        Error error;
        actor->RegisterQuery(QueryType::ElasticEnergy, error);
        actor->RegisterQuery(QueryType::ElementsDeformationGradient, error);
        // |A| = 0.05.
        NdArray<float, 9> A;
        float norm = 0.0f;
        for (float& v : A) {
            v = unit(rng);
            norm += v * v;
        }
        for (float& v : A) {
            // Scales A to a Frobenius norm of 0.05 whatever was drawn, which bounds the strain and
            // keeps the deformed elements from inverting.
            v *= 0.05f / std::sqrt(norm);
        }
        // b = -A c for the cube's centre c, which keeps u, and so its rounding, small.
        const NdArray<float, 3> centre{0.25f, 0.25f, 0.5f};
        NdArray<float, 3> b;
        for (int i = 0; i < 3; ++i) {
            b[i] = -(A[3 * i] * centre[0] + A[3 * i + 1] * centre[1] + A[3 * i + 2] * centre[2]);
        }
        // The displacements themselves: positions X + u would round u to the precision of X.
        std::vector<float> u(mesh.coordinates.size());
        for (size_t n = 0; 3 * n < u.size(); ++n) {
            const float* X = &mesh.coordinates[3 * n];
            for (int i = 0; i < 3; ++i) {
                u[3 * n + i] = (A[3 * i] * X[0] + A[3 * i + 1] * X[1] + A[3 * i + 2] * X[2]) + b[i];
            }
        }
        actor->SetDisplacements(u, error);
        // A step of length zero does not advance time but refreshes the registered queries at the
        // displacements just set.
        _scene->Step(0.0);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();

        const Span<const float> F = actor->GetElementsDeformationGradient(error);
        ASSERT_EQ(F.size(), 9u * 5000u);
        for (size_t el = 0; el < 5000; ++el) {
            for (int k = 0; k < 9; ++k) {
                // The gradients are stored as nine values per element in row order, so k = 0, 4
                // and 8 are the diagonal, where the identity adds 1.
                ASSERT_NEAR(F[9 * el + k], A[k] + (k % 4 == 0 ? 1.0f : 0.0f), 1e-6f) << int(type) << " " << el;
            }
        }

        // V (psi(I + A) - psi(I)) from the material's own response.
        const auto& material = Reg().get<CSoftMaterialParams>(e);
        double psiA = 0.0, psiI = 0.0;
        // All lanes look up element 0, which is enough because the body has one uniform material.
        soft::ElementIds ids{};
        BatchTypes<8>::Real3x3 FA, FI;
        for (int k = 0; k < 9; ++k) {
            // The same matrix goes into all eight lanes, so reading lane 0 of the result suffices.
            FA[k] = soft::Lanes::Splat(A[k] + (k % 4 == 0 ? 1.0f : 0.0f));
            FI[k] = soft::Lanes::Splat(k % 4 == 0 ? 1.0f : 0.0f);
        }
        // The visit picks the constitutive model at run time. The per-element parameters sit in a
        // variant of their own, which must hold the alternative of that same model; otherwise
        // std::get throws.
        std::visit(
            [&](const auto& block) {
                using Block = std::decay_t<decltype(block)>;
                using Model = materials::ConstitutiveModel<Block>;
                const materials::BatchedConstitutiveResponse<Block, 8> response(
                    std::get<typename Model::PerElementParams>(material.perElement),
                    materials::MaterialPsdOracle::MaxSingularValue);
                soft::LaneDoubles energyA{}, energyI{};
                response(ids, FA, &energyA, nullptr, nullptr, false);
                response(ids, FI, &energyI, nullptr, nullptr, false);
                psiA = energyA[0];
                psiI = energyI[0];
            },
            material.material);
        // The volume of the cube times the energy density above rest. The density at the identity
        // is subtracted because the query leaves out the energy a body stores at rest, which need
        // not be zero in the active models.
        const double expected = 0.125 * (psiA - psiI);
        EXPECT_NEAR(actor->GetElasticEnergy(error), expected, 1e-3 * std::abs(expected)) << int(type);

        // The elastic residual: interior nodes in balance.
        auto& snle = Reg().get<CActorSnle>(e);
        AssemblyParams params;
        params.assembleResidual = true;
        auto& intState = Reg().get<CTimeIntegratorState>(e);
        intState.stageStepSize = 0.01f;
        const auto& current = Reg().get<soft::SoftDisplacement>(e);
        // Calls the implementation below AssembleBody so that the elastic term can be switched on
        // alone. The current displacement is passed for all three state columns, so nothing moves
        // over the stage, and the root is the identity.
        soft::AssembleBodyImpl(params, ecs::CtxGlobal<CSceneGravity const>(Reg().ctx().get<CSceneGravity>()), false,
                               false, true, Reg().get<CLocal2GlobalMap>(e), Reg().get<CNodalBasedStructure>(e),
                               Reg().get<FemDiscretization<tetrahedral::Pk3DElement<1, 1>>>(e),
                               Reg().get<FemDiscretization<tetrahedral::Pk3DElement<1, 4>>>(e), TransformRT{}, material,
                               intState, soft::ConstFloatColumn(current.Data(), current.Size()),
                               soft::ConstFloatColumn(current.Data(), current.Size()),
                               soft::ConstFloatColumn(current.Data(), current.Size()), Reg().get<CMassMatrix>(e), snle,
                               nullptr);
        float interior = 0.0f, boundary = 0.0f;
        for (size_t n = 0; 3 * n < mesh.coordinates.size(); ++n) {
            const float* X = &mesh.coordinates[3 * n];
            // The cube spans 0 to 0.5 in x and y and 0.25 to 0.75 in z. The margin of 1e-4 absorbs
            // rounding of the coordinates and is far smaller than the spacing of the nodes.
            const bool inside = X[0] > 1e-4f && X[0] < 0.5f - 1e-4f && X[1] > 1e-4f && X[1] < 0.5f - 1e-4f &&
                                X[2] > 0.25f + 1e-4f && X[2] < 0.75f - 1e-4f;
            const float* r = snle.fullResidual.Data() + 3 * n;
            const float size = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
            (inside ? interior : boundary) = std::max(inside ? interior : boundary, size);
        }
        // Guards the ratio below: had the assembly written nothing but zeros, the interior forces
        // would look balanced without any test of them.
        EXPECT_GT(boundary, 0.0f) << int(type);
        // The element gradients and volumes are stored in single precision, so the interior
        // forces cancel to a few 1e-5 of the boundary's (nu = 0.45), not to the float epsilon.
        EXPECT_LT(interior, 1e-4f * boundary) << int(type);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    }
}

// A rigid motion has F = R. The three models that do not see rotation must return the energy of
// the rest state, while the linear strain, the symmetric part of R minus I, is not zero.
TEST_F(SoftBodySceneTest, RotatedBodiesStoreNoEnergyButLinearElasticityDoes) {
    std::mt19937 rng(29);
    std::normal_distribution<float> normal;
    const TetMesh mesh = PeerCube(5);
    for (const SoftMaterialType type : {SoftMaterialType::NeoHookean, SoftMaterialType::StVenantKirchhoff,
                                        SoftMaterialType::Arap, SoftMaterialType::LinearElastic}) {
        Actor* actor = Create(mesh, MaterialOf(type));
        ASSERT_NE(actor, nullptr);
        Error error;
        actor->RegisterQuery(QueryType::ElasticEnergy, error);
        // The energy scale of the model under test: the ARAP stiffness set in MaterialOf, or the
        // default mu = 34483, times the volume 0.125.
        const double muV = (type == SoftMaterialType::Arap ? 5e4 : 1e5 / 2.9) * 0.125;
        for (int trial = 0; trial < 20; ++trial) {
            float q[4];
            float len = 0.0f;
            // Four normal draws divided by their length give a rotation drawn uniformly from all
            // orientations, so large angles occur as well as small ones.
            for (float& c : q) {
                c = normal(rng);
                len += c * c;
            }
            const Quaternion rotation{q[0] / std::sqrt(len), q[1] / std::sqrt(len), q[2] / std::sqrt(len),
                                      q[3] / std::sqrt(len)};
            // Braced lists are evaluated left to right, so the draws come in a fixed order and the
            // seed gives the same motions again.
            const TransformRT motion{rotation, {0.1f * normal(rng), 0.1f * normal(rng), 0.1f * normal(rng)}};
            std::vector<float> positions(mesh.coordinates.size());
            for (size_t n = 0; 3 * n < positions.size(); ++n) {
                const NdArray<float, 3> p = motion.TransformPoint(
                    {mesh.coordinates[3 * n], mesh.coordinates[3 * n + 1], mesh.coordinates[3 * n + 2]});
                std::copy(p.begin(), p.end(), positions.begin() + long(3 * n));
            }
            actor->SetNodePositionsLocal(positions, error);
            _scene->Step(0.0);
            const float energy = actor->GetElasticEnergy(error);
            if (type == SoftMaterialType::LinearElastic) {
                // For a quarter turn about z the symmetric part of R is zero in the x and y
                // diagonal entries, so the linear strain there is -1. That is why the energy is
                // large for a motion without any stretch.
                EXPECT_GT(energy, 1e-3 * muV) << trial;
            } else {
                EXPECT_NEAR(energy, 0.0, 1e-6 * muV) << int(type) << " " << trial;
            }
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        // Removed so that the next material's body is alone in the scene.
        _scene->DestroyActor(actor->GetHandle());
    }
}


// ---- a clamped beam

class SoftCantileverTest : public SoftBodySceneTest {
protected:
    // The 1 x 0.1 x 0.1 m Neo-Hookean beam (E = 1e8, nu = 0, rho = 1000) of n cells through its
    // depth, clamped at x = 0, solved statically in one step; the mean deflection of its tip nodes.
    double TipDeflection(int n, float gravity, PsdProjectionMode mode = PsdProjectionMode::Always, int maxIter = 30,
                         float* residualNorm = nullptr, LineSearchType lineSearch = LineSearchType::ResidualNorm,
                         bool sceneDefaults = false) {
        // Each solve starts from a fresh scene at rest, so results do not depend on earlier calls.
        // The beam of the previous call is gone after this line.
        MakeScene(4);
        _scene->SetGravity({0.0f, 0.0f, -gravity});
        SolverParams solver = _scene->GetSolverParams();
        solver.nonLinearSolver.maxIter = maxIter;
        solver.nonLinearSolver.relTol = 1e-7f;
        // Leaves the relative tolerance as the one residual threshold that can be met, so the
        // load's size does not decide when the solve stops.
        solver.nonLinearSolver.absTol = 0.0f;
        solver.nonLinearSolver.psdProjMode = mode;
        solver.nonLinearSolver.lineSearchType = lineSearch;
        if (sceneDefaults) {
            // Discards the settings made above, including those from the mode, maxIter and
            // lineSearch arguments and the direct solver chosen in MakeScene. Only backward Euler
            // is put back.
            solver = SolverParams{};
            solver.integrationMethod = IntegrationMethod::BackwardEuler;
        }
        Error error;
        _scene->SetSolverParams(solver, error);
        SoftMaterialParams material;
        material.type = SoftMaterialType::NeoHookean;
        material.neoHookean.youngsModulus = 1e8f;
        material.neoHookean.poissonRatio = 0.0f;
        material.density = 1000.0f;
        // Ten times as many cells along the length as through the depth make the cells cubes of
        // side 0.1 / n.
        const TetMesh mesh = SixTetBlock(10 * n, n, n, {1.0f, 0.1f, 0.1f});
        // Inertia is off, so the single step below finds the static balance and its length does
        // not add a mass term.
        Actor* actor = Create(mesh, material, false);
        EXPECT_NE(actor, nullptr);
        if (actor == nullptr) {
            return 0.0;
        }
        std::vector<int> clamped;
        std::vector<float> positions;
        testing::NodesAtXZero(mesh, clamped, positions);
        std::vector<int> tip;
        for (size_t v = 0; 3 * v < mesh.coordinates.size(); ++v) {
            // An exact comparison, which relies on the mesh placing its end face at x = 1 without
            // rounding. If no node matched, the mean would divide by zero.
            if (mesh.coordinates[3 * v] == 1.0f) {
                tip.push_back(int(v));
            }
        }
        actor->AddPersistentBoundaryConditionNodesWorld(clamped, positions, error);
        _scene->Step(0.01);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        if (residualNorm != nullptr) {
            *residualNorm = float(_scene->GetSolverStats().residualNormRms);
        }
        // Kept so that MeanTipDeflection can be asked again after further steps; they must be set
        // before the call below reads them.
        _tip = tip;
        _beam = actor;
        _mesh = mesh;
        return MeanTipDeflection();
    }

    // The mean deflection of the last beam's tip nodes now.
    double MeanTipDeflection() {
        Actor* actor = _beam;
        const std::vector<int>& tip = _tip;
        const TetMesh& mesh = _mesh;
        const float* u = Reg().get<soft::SoftDisplacement>(EntityOf(actor)).Data();
        const TransformRT& root = Reg().get<CRootTransform>(EntityOf(actor)).worldFromLocal;
        double sum = 0.0;
        for (const int v : tip) {
            const NdArray<float, 3> world = root.TransformPoint(
                {mesh.coordinates[size_t(3 * v)] + u[3 * v], mesh.coordinates[size_t(3 * v + 1)] + u[3 * v + 1],
                 mesh.coordinates[size_t(3 * v + 2)] + u[3 * v + 2]});
            // Rest height minus present height, so sagging counts as positive. Rest positions are
            // taken directly as world positions, which holds because the actor is created without
            // a transform of its own.
            sum += double(mesh.coordinates[size_t(3 * v + 2)]) - world[2];
        }
        return sum / double(tip.size());
    }

    // State of the last TipDeflection call. The pointer is valid until the next call replaces the
    // scene.
    Actor* _beam = nullptr;
    std::vector<int> _tip;
    TetMesh _mesh;
};

TEST_F(SoftCantileverTest, TheTipSagsAsTheLinearElementsSayAndApproachesTheBeamValueFromBelow) {
    const double expected[] = {8.16e-3, 12.23e-3, 14.07e-3};
    double previous = 0.0;
    for (int k = 0; k < 3; ++k) {
        // Gives 2, 4 and 8 cells through the depth.
        const int n = 2 << k;
        const double deflection = TipDeflection(n, 9.81f);
        EXPECT_NEAR(deflection, expected[k], 0.01 * expected[k]) << n;
        EXPECT_GT(deflection, previous);
        // The beam value for E = 1e8: the bending part q L^4 / (8 E I) with q = 98.1 N/m and E I =
        // 833.3 is 14.715 mm, and shear adds q L^2 / (2 k G A) = 0.118 mm with k = 5/6, together
        // 14.83 mm. Linear tetrahedra are too stiff in bending, so they stay below it.
        EXPECT_LT(deflection, 14.83e-3);
        previous = deflection;
        if (n == 2) {
            // Half the load must give half the sag to within 0.5 percent, which shows that the
            // deflection is still small enough for the linear beam value to be a fair comparison.
            EXPECT_NEAR(TipDeflection(n, 9.81f / 2.0f), deflection / 2.0, 0.005 * deflection / 2.0);
        }
    }
}

// The scene's own Newton settings (tolerances, iteration cap, line search, linear solver): the
// single-precision stresses of E = 1e8 hold the residual at a few 1e-2 of the load whatever the
// load, far above the absolute tolerance, while the Newton direction has come down to the float
// spacing of the nodes' coordinates. A static solve stepped until it stops moving ends Converged,
// at the rounding floor, with the deflection of the tight solve.
TEST_F(SoftCantileverTest, AStaticSolveAtItsRoundingFloorEndsConverged) {
    const double tight = TipDeflection(4, 9.81f);
    TipDeflection(4, 9.81f, PsdProjectionMode::Always, 4, nullptr, LineSearchType::ResidualNorm, true);
    const entt::entity e = EntityOf(_beam);
    int converged = 0;
    // Two converged steps in a row are required; a step that ends otherwise sets the count back to
    // 0. The cap of 40 makes a solve that never settles fail at the check below instead of running
    // on.
    for (int step = 0; step < 40 && converged < 2; ++step) {
        _scene->Step(0.01);
        const auto& status = Reg().get<CConvergenceStatus>(e);
        converged = status.stepStatus == ConvergenceStatus::Converged ? converged + 1 : 0;
    }
    EXPECT_EQ(converged, 2);
    EXPECT_NEAR(MeanTipDeflection(), tight, 2e-4 * tight);
}

// A static solve that reports Converged has reached its answer: solved once more from where it
// stopped, the tip moves by at most 1e-4 of its deflection, however fine the beam (the float
// floor of the stresses is 0.1 N or more, and a residual of that size can still carry a bending
// error: the finer beams passed at the floor with their last directions 1e4 spacings long and
// moved 1.3e-4 and 5.6e-4 more). Each beam converges within the 30 iterations.
TEST_F(SoftCantileverTest, AStaticSolveThatReportsConvergedIsOneASecondSolveLeavesInPlace) {
    for (const int d : {2, 4, 8}) {
        SCOPED_TRACE(d);
        float residual = 0.0f;
        const double first = TipDeflection(d, 9.81f, PsdProjectionMode::Always, 30, &residual);
        const entt::entity e = EntityOf(_beam);
        // Status and iteration count are copied before the second step, which overwrites both.
        const bool converged = Reg().get<CConvergenceStatus>(e).stepStatus == ConvergenceStatus::Converged;
        const int iterations = _scene->GetSolverStats().maxNewtonIterations;
        // Continues from the displacements just found, not from rest, so any movement is what the
        // first solve left undone.
        _scene->Step(0.01);
        const double moved = std::fabs(MeanTipDeflection() - first) / first;
        std::printf("d = %d: %s after %d iterations, residual %.3g N; a second solve moves the tip %.3g of its "
                    "deflection\n",
                    d, converged ? "Converged" : "not converged", iterations, double(residual), moved);
        EXPECT_TRUE(converged);
        EXPECT_LE(moved, 1e-4);
    }
}

// A residual-norm line search refuses the first full step (the linear step's rotations strain
// the Neo-Hookean beam, and the residual norm grows before it falls), so Newton's own rate shows
// without it.
TEST_F(SoftCantileverTest, NewtonWithTheExactHessianConvergesQuadraticallyToTheFloatFloor) {
    // r_k after k iterations, each solve from the rest state; r_0 is the gravity load on the free
    // nodes, the lumped masses times g.
    std::vector<double> r(9, 0.0);
    double converged = 0.0;
    for (int k = 1; k <= 8; ++k) {
        float norm = 0.0f;
        // Every k repeats the solve from rest in a new scene with the cap at k, since the
        // statistics are read only once a step has ended. The sequence is therefore that of one
        // Newton run seen at successive iterations.
        const double deflection =
            TipDeflection(4, 9.81f, PsdProjectionMode::Never, k, &norm, LineSearchType::None);
        r[size_t(k)] = norm;
        converged = deflection;
    }
    // The scene of the last call holds a single soft actor, so the first entity of the view is the
    // beam.
    const entt::entity e = *Reg().view<TagSoftActor>().begin();
    const auto& lumped = Reg().get<CLumpedMassMatrix>(e).values;
    const float* X = Reg().get<CSimplicialMesh>(e).mesh->GetCoordinates().data()->data();
    double load = 0.0;
    for (size_t k = 2; k < lumped.size(); k += 3) {
        // Index k runs over the z entries, so k - 2 is the x coordinate of the same node. Nodes at
        // x = 0 are clamped; their share of the weight goes into the support and not into the
        // residual.
        if (X[k - 2] != 0.0f) {
            load += double(lumped[k]) * 9.81 * double(lumped[k]) * 9.81;
        }
    }
    r[0] = std::sqrt(load);
    // The smallest residual reached, with entry 0 left out because it is the load and not a result
    // of the solver.
    const double floor = *std::min_element(r.begin() + 1, r.end());
    for (int k = 0; k < 8; ++k) {
        const double ratio = r[size_t(k)] / r[0];
        const double next = r[size_t(k + 1)] / r[0];
        // The quadratic rate can be seen only between two limits: below 1e-2 the iterates are near
        // enough to the solution, and above ten times the floor rounding does not yet hide it. A
        // ratio of 1e-3 must then be followed by at most 1e-5.
        if (ratio < 1e-2 && r[size_t(k + 1)] > 10.0 * floor) {
            EXPECT_LE(next, 10.0 * ratio * ratio) << k;
        }
    }
    // The floor: single-precision stresses of E = 1e8 at a few 1e-2 of the load; reached by the
    // third iteration.
    EXPECT_LT(r[2] / r[0], 0.1);
    EXPECT_LT(r[3], 2.0 * floor);
    // Another solve, which replaces the scene; the entity, the masses and the coordinates read
    // above must not be used after this line.
    EXPECT_NEAR(converged, TipDeflection(4, 9.81f, PsdProjectionMode::Never, 30, nullptr, LineSearchType::None),
                1e-4 * converged);
    EXPECT_NEAR(converged, 12.23e-3, 0.01 * 12.23e-3);
}

// ---- queries and repeatability

TEST_F(SoftBodySceneTest, TheEnergyQueryNeedsARegistrationAndARefreshAndKeepsItsRestEnergy) {
    SoftMaterialParams material = MaterialOf(SoftMaterialType::ActiveShapeTargetingArap);
    material.activeShapeTargetingArap.shapeTargetTensor = {0.1f, 0.02f, 0.0f, -0.05f, 0.01f, 0.03f};
    Actor* actor = Create(PeerCube(3), material);
    ASSERT_NE(actor, nullptr);
    const entt::entity e = EntityOf(actor);
    {
        // A separate scope and Error, so that the expected failure is not still set when the
        // registration below is checked.
        Error error;
        EXPECT_EQ(actor->GetElasticEnergy(error), 0.0f);
        EXPECT_STREQ(error.GetMessage(), "Elastic energy query not registered.");
    }
    Error error;
    actor->RegisterQuery(QueryType::ElasticEnergy, error);
    ASSERT_TRUE(error.IsOK());
    // A registered query without a refresh also returns 0, so only the message tells this state
    // from a body that truly stores nothing.
    EXPECT_EQ(actor->GetElasticEnergy(error), 0.0f);
    EXPECT_STREQ(error.GetMessage(), "Wait one step before querying the energy.");
    // The quadrature points, white-box: no registration reaches them from outside.
    ecs::AddOrIncRefComponent<CQueryQuadraturePointsPosition>(Reg(), e);
    _scene->Step(1.0 / 240.0);
    // The reference is held through the steps and the change of material below, so those must keep
    // the component in place.
    const auto& query = Reg().get<CQueryElasticEnergy>(e);
    // A target shape other than the identity: the body at rest stores energy.
    const float rest = query.restEnergy;
    EXPECT_GT(rest, 0.0f);
    for (int n = 0; n < 5; ++n) {
        _scene->Step(1.0 / 240.0);
        // Compared exactly: the rest energy is measured once and kept, not computed again at each
        // step.
        EXPECT_EQ(query.restEnergy, rest);
    }
    Error later;
    EXPECT_NEAR(actor->GetElasticEnergy(later), query.energy - rest, 1e-6f * rest);
    EXPECT_TRUE(later.IsOK());
    // A new material: its energy at rest is measured again at the next refresh.
    material.activeShapeTargetingArap.shapeTargetTensor = {0.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    // Changing the material makes the stored energy invalid, since both it and the rest energy
    // belong to the old target shape.
    actor->SetSoftMaterialParams(material, later);
    EXPECT_EQ(actor->GetElasticEnergy(later), 0.0f);
    EXPECT_STREQ(later.GetMessage(), "Wait one step before querying the energy.");
    // A step of length zero is enough to refresh the query, including the rest energy for the new
    // material.
    _scene->Step(0.0);
    EXPECT_TRUE(query.isValid);
    EXPECT_NE(query.restEnergy, rest);
    EXPECT_GT(query.restEnergy, 0.0f);

    const auto& points = Reg().get<CQueryQuadraturePointsPosition>(e);
    const auto& elements = Reg().get<FemDiscretization<tetrahedral::Pk3DElement<1, 1>>>(e).femElements;
    const float* u = Reg().get<soft::SoftDisplacement>(e).Data();
    // One quadrature point per element, with three coordinates each.
    ASSERT_EQ(points.positions.size(), 3 * elements.size());
    for (size_t el = 0; el < elements.size(); ++el) {
        const auto& tet = Reg().get<CTetrahedralMesh>(e).mesh->GetElementConnectivity();
        for (int i = 0; i < 3; ++i) {
            float centroid = 0.0f;
            for (int a = 0; a < 4; ++a) {
                const int v = tet[4 * el + size_t(a)];
                // The single point of a linear tetrahedron is its centroid, so its position is the
                // mean of the four displaced corners, each with weight 1/4.
                centroid += 0.25f * (elements[el].corners[a][i] + u[3 * v + i]);
            }
            // Exact, because the rest positions must be those of the discretisation itself; the
            // displaced ones below are recomputed here and allow for rounding.
            EXPECT_EQ(points.restPositions[3 * el + size_t(i)], elements[el].quadraturePositions[0][i]);
            EXPECT_NEAR(points.positions[3 * el + size_t(i)], centroid, 1e-6f);
        }
    }
}

TEST_F(SoftBodySceneTest, AGradientQueryComputedAtRegistrationHoldsTheIdentityAtRest) {
    Actor* actor = Create(PeerCube(2), MaterialOf(SoftMaterialType::NeoHookean));
    ASSERT_NE(actor, nullptr);
    Error error;
    // Unlike a plain registration, this one fills the result at once, so the read below needs no
    // step.
    actor->RegisterQueryAndCompute(QueryType::ElementsDeformationGradient, error);
    const Span<const float> F = actor->GetElementsDeformationGradient(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(F.size(), 9u * 40u);
    for (size_t k = 0; k < F.size(); ++k) {
        // The first remainder gives the place within an element's nine values, the second finds
        // its diagonal. For k = 13 that is 13 % 9 = 4, a diagonal entry. With zero displacement
        // the values must be exact.
        EXPECT_EQ(F[k], k % 9 % 4 == 0 ? 1.0f : 0.0f) << k;
    }
}

// A beam clamped at one end swinging under gravity: its node positions after `steps` steps.
std::vector<float> SwingingBeam(testing::ContextPtr& context, SceneImpl*& scene, int workers, int steps,
                                std::vector<float>* restored = nullptr) {
    // The context and scene belong to the caller and are replaced at each call, so runs share
    // nothing but the process.
    context.reset(CreateContext(workers));
    scene = static_cast<SceneImpl*>(context->CreateScene("beam"));
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    Error error;
    SolverParams solver = scene->GetSolverParams();
    solver.linearSolver.solverType = LinearSolverType::LDLT;
    scene->SetSolverParams(solver, error);
    const TetMesh mesh = SixTetBlock(20, 2, 2, {1.0f, 0.1f, 0.1f});
    SoftActorParams params;
    params.name = "beam";
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.neoHookean.youngsModulus = 1e6f;
    Actor* actor = experimental::CreateSoftActor(scene, params, {}, error);
    std::vector<int> clamped;
    std::vector<float> positions;
    testing::NodesAtXZero(mesh, clamped, positions);
    actor->AddPersistentBoundaryConditionNodesWorld(clamped, positions, error);
    actor->RegisterQuery(QueryType::NodePositions, error);
    // Copies the positions out, since the span shows the query's own storage and a later step
    // writes new values there.
    const auto nodes = [&] {
        const Span<const float> p = actor->GetNodePositions(error);
        return std::vector<float>(p.begin(), p.end());
    };
    for (int n = 0; n < steps; ++n) {
        scene->Step(1.0 / 240.0);
    }
    // With a second output the run forks: the state is captured, the first continuation goes to
    // restored, then the state is put back and the same number of steps is repeated. The returned
    // positions are then those after twice the given steps.
    if (restored != nullptr) {
        const StateHandle state = scene->CaptureState(error);
        for (int n = 0; n < steps; ++n) {
            scene->Step(1.0 / 240.0);
        }
        *restored = nodes();
        scene->RestoreState(state, true, error);
        for (int n = 0; n < steps; ++n) {
            scene->Step(1.0 / 240.0);
        }
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return nodes();
}

TEST(SoftBodyRepeatability, RestoredAndRepeatedRunsAreBitIdenticalAndWorkerCountsAgree) {
    testing::ContextPtr context;
    SceneImpl* scene = nullptr;
    std::vector<float> first;
    const std::vector<float> second = SwingingBeam(context, scene, 8, 100, &first);
    ASSERT_FALSE(first.empty());
    // Exact equality: a restored state must carry everything the steps depend on, or the two
    // continuations would part in the last bits.
    EXPECT_EQ(first, second);
    const std::vector<float> again = SwingingBeam(context, scene, 8, 100);
    const std::vector<float> once = SwingingBeam(context, scene, 8, 100);
    // Two separate runs with the same number of workers, so the order in which tasks happen to
    // finish must not reach the result.
    EXPECT_EQ(again, once);
    const std::vector<float> serial = SwingingBeam(context, scene, 1, 100);
    ASSERT_EQ(serial.size(), once.size());
    float worst = 0.0f;
    for (size_t k = 0; k < serial.size(); ++k) {
        // A different number of workers may round sums differently, so the largest difference is
        // bounded here instead of equality being required.
        worst = std::max(worst, std::abs(serial[k] - once[k]));
    }
    EXPECT_LT(worst, 1e-5f);
    // The beam did swing.
    EXPECT_LT(once[once.size() - 1], 0.09f);
}

} // namespace
} // namespace tarvo
