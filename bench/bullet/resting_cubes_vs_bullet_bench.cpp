#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <btBulletCollisionCommon.h>
#include <btBulletDynamicsCommon.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// 100 cubes resting on the ground, stepped with their contacts: the cubes of the peers' box pile
// (edge 0.1 m, 1 kg, friction 1), one per cell of a 10 x 10 grid of 0.2 m pitch, axis-aligned,
// their bottoms on the plane z = 0, at rest; gravity (0, 0, -9.81), time step 0.002 s, 1000 steps
// per run (one benchmark iteration is one step).
//
// - Tarvo: static plane, dynamic cubes with their mesh surfaces as colliders' samples (36 samples
//   each) against the plane collider, BackwardEuler, the default penalty contact with Coulomb
//   friction; each cube is its own island. Through the public interface, with 1 or 16 threads.
// - Bullet 3.24 (single precision, Debian's libbullet-dev) with the settings of the peers' pile:
//   btDiscreteDynamicsWorld, btDbvtBroadphase, btSequentialImpulseConstraintSolver defaults,
//   btBoxShape margin 0.005, btStaticPlaneShape, friction 1 on both sides, restitution 0, no
//   sleeping, one internal step per call. Bullet runs single-threaded.
//
// The outputs differ in kind: Tarvo's contacts are penalty contacts at surface samples, Bullet's
// are impulse manifold points. Both report the largest penetration at the end (Tarvo: depth of
// the lowest cube corner below the plane; Bullet: -getDistance() of the manifold points).
//
//   build/release/bin/tarvo_resting_cubes_vs_bullet_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

constexpr int kSteps = 1000;
constexpr float kHalf = 0.05f;
constexpr float kPitch = 0.2f;

float CellCentre(int i) { return (float(i) - 4.5f) * kPitch; }

void BulletRestingCubes(benchmark::State& state) {
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher(&configuration);
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &configuration);
    world.setGravity(btVector3(0, 0, btScalar(-9.81)));
    btStaticPlaneShape groundShape(btVector3(0, 0, 1), 0);
    btRigidBody ground(btRigidBody::btRigidBodyConstructionInfo(0, nullptr, &groundShape));
    ground.setFriction(1);
    ground.setRestitution(0);
    world.addRigidBody(&ground);
    btBoxShape boxShape(btVector3(kHalf, kHalf, kHalf));
    boxShape.setMargin(btScalar(0.005));
    btVector3 inertia;
    boxShape.calculateLocalInertia(1, inertia);
    std::vector<std::unique_ptr<btDefaultMotionState>> states;
    std::vector<std::unique_ptr<btRigidBody>> bodies;
    for (int j = 0; j < 10; ++j) {
        for (int i = 0; i < 10; ++i) {
            states.push_back(std::make_unique<btDefaultMotionState>(
                btTransform(btQuaternion::getIdentity(), btVector3(CellCentre(i), CellCentre(j), kHalf))));
            btRigidBody::btRigidBodyConstructionInfo info(1, states.back().get(), &boxShape, inertia);
            info.m_friction = 1;
            info.m_restitution = 0;
            bodies.push_back(std::make_unique<btRigidBody>(info));
            bodies.back()->setActivationState(DISABLE_DEACTIVATION);
            world.addRigidBody(bodies.back().get());
        }
    }
    for (auto _ : state) {
        world.stepSimulation(btScalar(0.002), 1, btScalar(0.002));
    }
    float penetration = 0.0f;
    for (int m = 0; m < dispatcher.getNumManifolds(); ++m) {
        const btPersistentManifold* manifold = dispatcher.getManifoldByIndexInternal(m);
        for (int c = 0; c < manifold->getNumContacts(); ++c) {
            penetration = std::max(penetration, float(-manifold->getContactPoint(c).getDistance()));
        }
    }
    state.counters["maxPenetration_mm"] = 1000.0 * penetration;
    for (auto& body : bodies) {
        world.removeRigidBody(body.get());
    }
    world.removeRigidBody(&ground);
}

void TarvoRestingCubes(benchmark::State& state) {
    const int threads = int(state.range(0));
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Scene* scene = context->CreateScene("resting cubes");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    tarvo::SolverParams solver = scene->GetSolverParams();
    solver.integrationMethod = tarvo::IntegrationMethod::BackwardEuler;
    scene->SetSolverParams(solver, error);
    tarvo::RigidActorParams ground;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    ground.isStatic = true;
    ground.contact.coulombFrictionCoefficient = 1.0f;
    scene->CreateRigidActor(ground, error);
    const float h = kHalf;
    const std::vector<float> corners = {-h, -h, -h, h, -h, -h, -h, h, -h, h, h, -h,
                                        -h, -h, h,  h, -h, h,  -h, h, h,  h, h, h};
    const std::vector<int> triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                                        2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    const tarvo::ShapeHandle cube = context->CreateTriMeshShape(corners, triangles, error);
    std::vector<tarvo::Actor*> cubes;
    for (int j = 0; j < 10; ++j) {
        for (int i = 0; i < 10; ++i) {
            tarvo::RigidActorParams params;
            params.shape = cube;
            params.mass = 1.0f;
            params.contact.coulombFrictionCoefficient = 1.0f;
            params.worldFromLocal.translation = {CellCentre(i), CellCentre(j), kHalf};
            cubes.push_back(scene->CreateRigidActor(params, error));
        }
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    int32_t newtonIterations = 0;
    for (auto _ : state) {
        scene->Step(0.002);
        newtonIterations = std::max(newtonIterations, scene->GetSolverStats().maxNewtonIterations);
    }
    float penetration = 0.0f;
    for (tarvo::Actor* actor : cubes) {
        const tarvo::TransformRT pose = actor->GetCenterOfMassTransform(error);
        // The lowest corner: the centre minus the half extents along each axis's vertical part.
        float reach = 0.0f;
        for (int axis = 0; axis < 3; ++axis) {
            tarvo::NdArray<float, 3> unit{0.0f, 0.0f, 0.0f};
            unit[size_t(axis)] = 1.0f;
            reach += kHalf * std::fabs(pose.rotation.Rotate(unit)[2]);
        }
        penetration = std::max(penetration, reach - pose.translation[2]);
    }
    state.counters["maxPenetration_mm"] = 1000.0 * penetration;
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    tarvo::DestroyContext(context);
}

BENCHMARK(BulletRestingCubes)->Iterations(kSteps)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(TarvoRestingCubes)->ArgName("threads")->Arg(1)->Arg(16)->Iterations(kSteps)->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
