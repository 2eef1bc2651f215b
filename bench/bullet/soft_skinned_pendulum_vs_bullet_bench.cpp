/*
 * Steps two separate simulations and reports time per step: a soft cube falling onto a box in
 * Bullet, and a soft-skinned pendulum in the engine. Each benchmark function builds its scene from
 * scratch, advances it one step per iteration and tears it down, so a repetition starts again from
 * the initial state. State carries over between iterations, which makes the reported time a mean
 * over the whole motion. The counters set after the loop describe the final state or the solver
 * effort, to show what motion was timed.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <BulletSoftBody/btDeformableBodySolver.h>
#include <BulletSoftBody/btDeformableGravityForce.h>
#include <BulletSoftBody/btDeformableMultiBodyConstraintSolver.h>
#include <BulletSoftBody/btDeformableMultiBodyDynamicsWorld.h>
#include <BulletSoftBody/btDeformableNeoHookeanForce.h>
#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftBodyHelpers.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <btBulletDynamicsCommon.h>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "skinning/soft_skinned_fixtures.h"

// 480 steps of 1/240 s, one run each, step time per step:
// - ours: a revolute pendulum (1 kg link at (0, 0, -0.3)) carrying a 0.1 m soft cube of 5000
//   tetrahedra (10^3 cells of 5) centred 0.5 m below the joint, its top face held, every node
//   skinned to the link; posed gravity, inertia and Neo-Hookean stress (E = 1e7, nu = 0.3,
//   1000 kg/m^3), BackwardEuler, released at 0.05 rad, on 1 and 16 threads. Each step solves the
//   cube, the skeleton and their coupling.
// - Bullet 3.24: the same 5000 tetrahedra as a 0.5 m cube dropped on a static box in a
//   btDeformableMultiBodyDynamicsWorld (implicit backward Euler, Neo-Hookean E = 1e5, nu = 0.3,
//   damping 0.05, deformable gravity, projection on, no line search, 100 iterations, deformable
//   ERP 0.3, SDF_RD | SDF_RDN collisions, margin 0.01, 125 kg by tetrahedron volume).
//   build/release/bin/tarvo_soft_skinned_pendulum_vs_bullet_bench
//       --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
namespace {

// 480 steps of 1/240 s cover 2 s of motion. The count is also passed to Iterations below, since a
// count picked by the benchmark library would change how much of the motion is averaged.
constexpr int kSteps = 480;
constexpr double kStep = 1.0 / 240.0;
constexpr int kCells = 10;

// The world keeps pointers to the objects declared before it, which therefore outlive it. The
// ground, the cube and the forces come after it and would be gone first, so they are taken out of
// the world before the function returns.
void BulletFemCube(benchmark::State& state) {
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btDeformableBodySolver deformableSolver;
    btDeformableMultiBodyConstraintSolver solver;
    solver.setDeformableSolver(&deformableSolver);
    btDeformableMultiBodyDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration, &deformableSolver);
    const btVector3 gravity(0, 0, btScalar(-9.81));
    world.setGravity(gravity);
    world.getWorldInfo().m_gravity = gravity;
    world.getWorldInfo().m_sparsesdf.Initialize();
    world.getSolverInfo().m_deformable_erp = btScalar(0.3);
    world.getSolverInfo().m_numIterations = 100;
    world.setImplicit(true);
    world.setLineSearch(false);
    world.setUseProjection(true);

    // Box extents are halves: 0.5 in z around a centre at -0.5 puts the top face at z = 0. The
    // zero mass passed for the body makes it static.
    btBoxShape groundShape(btVector3(5, 5, btScalar(0.5)));
    btDefaultMotionState groundMotion(btTransform(btQuaternion::getIdentity(), btVector3(0, 0, btScalar(-0.5))));
    btRigidBody ground(btRigidBody::btRigidBodyConstructionInfo(0, &groundMotion, &groundShape));
    world.addRigidBody(&ground);

    auto [nodes, tets] = tarvo::UniformCubeTetMeshData({kCells, kCells, kCells}, {0.5f, 0.5f, 0.5f});
    std::vector<btVector3> x;
    for (const auto& p : nodes) {
        x.emplace_back(p[0], p[1], p[2] + 0.25f);
    }
    std::vector<btScalar> masses(x.size(), 1.0f);
    auto* cube = new btSoftBody(&world.getWorldInfo(), int(x.size()), x.data(), masses.data());
    for (const auto& t : tets) {
        cube->appendTetra(t[0], t[1], t[2], t[3]);
        for (int a = 0; a < 4; ++a) {
            for (int b = a + 1; b < 4; ++b) {
                // Each tetrahedron offers its six edges. The last argument makes Bullet skip a
                // link that already exists, so an edge shared by several tetrahedra is added once.
                cube->appendLink(t[a], t[b], nullptr, true);
            }
        }
    }
    // Builds the surface triangles from the tetrahedra, so it has to follow the appendTetra loop.
    btSoftBodyHelpers::generateBoundaryFaces(cube);
    cube->initializeDmInverse();
    cube->m_tetraScratches.resize(cube->m_tetras.size());
    cube->m_tetraScratchesTn.resize(cube->m_tetras.size());
    // Replaces the unit masses given to the constructor: 1000 kg/m^3 * 0.5^3 m^3 = 125 kg, spread
    // by tetrahedron volume, so the tetrahedra must already be there.
    cube->setVolumeMass(125.0f);
    cube->getCollisionShape()->setMargin(btScalar(0.01));
    cube->m_cfg.kDF = 1;
    cube->m_cfg.kCHR = 1;
    cube->m_cfg.kKHR = 1;
    cube->m_cfg.collisions = btSoftBody::fCollision::SDF_RD | btSoftBody::fCollision::SDF_RDN;
    // With a zero threshold the cube is not put to sleep once it slows down, so late steps still
    // carry the full solve.
    cube->m_sleepingThreshold = 0;
    world.addSoftBody(cube);
    // E = 1e5, nu = 0.3.
    btDeformableNeoHookeanForce elastic(btScalar(38461.5), btScalar(57692.3), btScalar(0.05));
    btDeformableGravityForce weight(gravity);
    // The elastic force was given Lame values: mu = 1e5 / (2 * 1.3) = 38461.5 and lambda = 1e5 *
    // 0.3 / (1.3 * 0.4) = 57692.3. The world stores just the pointers to both forces.
    world.addForce(cube, &elastic);
    world.addForce(cube, &weight);

    for (auto _ : state) {
        // The time passed equals the fixed step and one substep is allowed, so an iteration is one
        // internal step with no remainder to interpolate.
        world.stepSimulation(btScalar(kStep), 1, btScalar(kStep));
    }
    // Starts far above any height the cube reaches, so the first node replaces it. With the
    // ground's top at z = 0, the lowest node shows how the cube sits on it; the mean weighs nodes
    // equally, not by mass.
    float lowest = 1e9f;
    double centre = 0.0;
    for (int n = 0; n < cube->m_nodes.size(); ++n) {
        lowest = std::min(lowest, float(cube->m_nodes[n].m_x.z()));
        centre += cube->m_nodes[n].m_x.z();
    }
    state.counters["lowestNodeZ_m"] = lowest;
    state.counters["meanNodeZ_m"] = centre / cube->m_nodes.size();
    // The forces go first, while the cube they act on still exists. The cube was allocated here
    // and removal does not free it, hence the delete.
    world.removeForce(cube, &elastic);
    world.removeForce(cube, &weight);
    world.removeSoftBody(cube);
    delete cube;
    world.removeRigidBody(&ground);
}

void TarvoSoftSkinnedPendulum(benchmark::State& state) {
    const int threads = int(state.range(0));
    // The calling thread works too, so 1 thread asks for 0 extra workers and 16 for 15.
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = context->CreateScene("soft pendulum");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = tarvo::IntegrationMethod::BackwardEuler;
    scene->SetSolverParams(solver, error);
    const tarvo::ShapeHandle cube = context->CreateModelShape(tarvo::testing::SoftCubeModel(kCells), error);
    const tarvo::ShapeHandle bob = context->CreateMeshShape(tarvo::testing::LinkBob(), error);
    tarvo::SoftSkinnedActorParams params = tarvo::testing::SoftPendulum(cube, bob);
    tarvo::SoftMaterialParams& material = params.softParams[0].material;
    material.type = tarvo::SoftMaterialType::NeoHookean;
    material.neoHookean.youngsModulus = 1e7f;
    material.neoHookean.poissonRatio = 0.3f;
    // The actor is created only if error is still OK after the shapes. A null skeleton or a failed
    // start pose then ends in the one exit below.
    tarvo::Actor* skeleton = error.IsOK() ? scene->CreateSoftSkinnedActor(params, error) : nullptr;
    if (skeleton != nullptr) {
        // One value, because the pendulum has a single revolute joint; the span length has to
        // match.
        const float start[] = {0.05f};
        skeleton->SetArticulatedPoseFromJoints(tarvo::Span<const float>(start, 1), error);
    }
    if (skeleton == nullptr || !error.IsOK()) {
        // The loop must not run without a skeleton, so this path reports the message, destroys the
        // context itself and returns.
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    int32_t newtonIterations = 0;
    for (auto _ : state) {
        scene->Step(kStep);
        // Keeps the worst step of the run, not a sum or a mean.
        newtonIterations = std::max(newtonIterations, scene->GetSolverStats().maxNewtonIterations);
    }
    float angle = 0.0f;
    // Has to come before DestroyContext, since the skeleton is read here.
    skeleton->GetArticulatedPose(tarvo::Span<float>(&angle, 1), error);
    state.counters["finalAngle_rad"] = angle;
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    tarvo::DestroyContext(context);
}

BENCHMARK(BulletFemCube)->Iterations(kSteps)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time again, so that the 1 and 16 thread runs can be compared directly.
BENCHMARK(TarvoSoftSkinnedPendulum)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
