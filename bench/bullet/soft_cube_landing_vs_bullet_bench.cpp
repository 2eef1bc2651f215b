#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include <time.h>

#include <BulletSoftBody/btDeformableBodySolver.h>
#include <BulletSoftBody/btDeformableGravityForce.h>
#include <BulletSoftBody/btDeformableMultiBodyConstraintSolver.h>
#include <BulletSoftBody/btDeformableMultiBodyDynamicsWorld.h>
#include <BulletSoftBody/btDeformableNeoHookeanForce.h>
#include <BulletSoftBody/btSoftBody.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>
#include <btBulletDynamicsCommon.h>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// A soft cube landing on the ground: edge 0.5 m in 10 x 10 x 10 cells of five tetrahedra (5000
// tetrahedra, 1331 nodes, 1200 boundary triangles), bottom face at z = 0.25 m at rest, density
// 1000 kg/m^3 (125 kg, lumped by tetrahedron volume), Neo-Hookean E = 1e5 Pa, nu = 0.3; 480 steps of
// 1/240 s (falls 0.23 s, lands, rests), one run each in the same process:
// - Bullet 3.24 FEM (Debian's libbullet-dev): btDeformableMultiBodyDynamicsWorld, implicit backward
//   Euler (setImplicit(true), Newton iterations; newton:0 is its one linearised solve a step) with btDeformableNeoHookeanForce (mu 38461.5,
//   lambda 57692.3, damping 0.05) and btDeformableGravityForce, contact projection on, line search
//   off, 100 solver iterations, deformable ERP 0.3, SDF_RD | SDF_RDN collisions, margin 0.01,
//   kDF = kCHR = kKHR = 1, the tetrahedron edges as links (no force); the ground a static btBoxShape (5, 5, 0.5) centred at z = -0.5;
// - Bullet 3.24 position-based: btSoftRigidDynamicsWorld, the 6930 tetrahedron edges as links
//   (kLST = 1), 10 position iterations, SDF_RS collisions, margin 0.01, kDF = 1, same ground;
// - ours: the soft actor with the default solver and contact parameters and P1Q3 boundary faces on a
//   static plane z = 0, on 1, 2, 4, 8 and 16 threads (the stepping one included).
// Counters: the lowest node over the run, the centre of mass (of the tetrahedra's volumes) and the
// largest node speed (from the last step's positions) at the end, and for ours the Newton
// iterations per step.
//   build/release/bin/tarvo_soft_cube_landing_vs_bullet_bench
//       --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
namespace {

constexpr int kSteps = 480;
constexpr double kStep = 1.0 / 240.0;
constexpr float kYoungsModulus = 1e5f;
constexpr float kPoisson = 0.3f;
constexpr float kDensity = 1000.0f;

struct Cube {
    std::vector<float> nodes;
    std::vector<int> tets;
    std::vector<std::array<int, 3>> faces; // boundary triangles, outward
    std::vector<std::array<int, 2>> edges;
};

Cube MakeCube() {
    Cube c;
    auto [nodes, tets] = tarvo::UniformCubeTetMeshData({10, 10, 10}, {0.5f, 0.5f, 0.5f});
    for (const auto& n : nodes) {
        c.nodes.insert(c.nodes.end(), {n[0], n[1], n[2] + 0.25f});
    }
    std::map<std::array<int, 3>, std::pair<int, std::array<int, 4>>> faceCount;
    std::set<std::array<int, 2>> edges;
    static constexpr int kFaces[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    for (const auto& t : tets) {
        c.tets.insert(c.tets.end(), {t[0], t[1], t[2], t[3]});
        for (int a = 0; a < 4; ++a) {
            for (int b = a + 1; b < 4; ++b) {
                edges.insert({std::min(t[a], t[b]), std::max(t[a], t[b])});
            }
        }
        for (int f = 0; f < 4; ++f) {
            std::array<int, 3> key{t[kFaces[f][0]], t[kFaces[f][1]], t[kFaces[f][2]]};
            std::sort(key.begin(), key.end());
            auto& entry = faceCount[key];
            ++entry.first;
            entry.second = {t[kFaces[f][0]], t[kFaces[f][1]], t[kFaces[f][2]], t[f]};
        }
    }
    const auto at = [&](int i) { return &c.nodes[size_t(3 * i)]; };
    for (const auto& [key, entry] : faceCount) {
        if (entry.first != 1) {
            continue;
        }
        std::array<int, 3> f{entry.second[0], entry.second[1], entry.second[2]};
        // Outward: the tetrahedron's fourth node lies behind the face.
        const float* a = at(f[0]);
        const float* b = at(f[1]);
        const float* cc = at(f[2]);
        const float* d = at(entry.second[3]);
        const float u[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float v[3] = {cc[0] - a[0], cc[1] - a[1], cc[2] - a[2]};
        const float n[3] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]};
        if (n[0] * (d[0] - a[0]) + n[1] * (d[1] - a[1]) + n[2] * (d[2] - a[2]) > 0.0f) {
            std::swap(f[1], f[2]);
        }
        c.faces.push_back(f);
    }
    c.edges.assign(edges.begin(), edges.end());
    return c;
}

const Cube& TheCube() {
    static const Cube cube = MakeCube();
    return cube;
}

// The run's checks over the nodes' positions after every step (get(n): node n's x, y, z).
class Landing {
public:
    template <typename Get> Landing(int numNodes, const Get& get) : _numNodes(numNodes), _previous(size_t(3 * numNodes)) {
        for (int n = 0; n < numNodes; ++n) {
            const std::array<double, 3> x = get(n);
            std::copy(x.begin(), x.end(), _previous.begin() + 3 * n);
            _lowest = std::min(_lowest, x[2]);
        }
    }

    template <typename Get> void Step(const Get& get) {
        _lastSpeed = 0.0;
        for (int n = 0; n < _numNodes; ++n) {
            const std::array<double, 3> x = get(n);
            _lowest = std::min(_lowest, x[2]);
            double v2 = 0.0;
            for (int c = 0; c < 3; ++c) {
                const double v = (x[size_t(c)] - _previous[size_t(3 * n + c)]) / kStep;
                v2 += v * v;
                _previous[size_t(3 * n + c)] = x[size_t(c)];
            }
            _lastSpeed = std::max(_lastSpeed, std::sqrt(v2));
        }
    }

    // The counters, with the centre of mass of the last positions' tetrahedra.
    void Report(benchmark::State& state, const Cube& cube) const {
        const auto at = [this](int node, int c) { return _previous[size_t(3 * node + c)]; };
        double volume = 0.0, com = 0.0;
        for (size_t t = 0; t + 3 < cube.tets.size(); t += 4) {
            const int* tet = &cube.tets[t];
            double e[3][3];
            for (int k = 0; k < 3; ++k) {
                for (int c = 0; c < 3; ++c) {
                    e[k][c] = at(tet[k + 1], c) - at(tet[0], c);
                }
            }
            const double v = std::abs(e[0][0] * (e[1][1] * e[2][2] - e[1][2] * e[2][1]) -
                                      e[0][1] * (e[1][0] * e[2][2] - e[1][2] * e[2][0]) +
                                      e[0][2] * (e[1][0] * e[2][1] - e[1][1] * e[2][0])) /
                             6.0;
            volume += v;
            com += v * 0.25 * (at(tet[0], 2) + at(tet[1], 2) + at(tet[2], 2) + at(tet[3], 2));
        }
        state.counters["lowestNodeZ_m"] = _lowest;
        state.counters["centreOfMassZ_m"] = com / volume;
        state.counters["maxNodeSpeed_mps"] = _lastSpeed;
    }

private:
    int _numNodes;
    std::vector<double> _previous;
    double _lowest = 1e9;
    double _lastSpeed = 0.0;
};

// What both Bullet worlds are made of besides their solvers, and their ground.
struct BulletParts {
    btSoftBodyRigidBodyCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btVector3 gravity{0, 0, btScalar(-9.81)};
    btBoxShape groundShape{btVector3(5, 5, 0.5)};
    btDefaultMotionState groundMotion{btTransform(btQuaternion::getIdentity(), btVector3(0, 0, -0.5))};
    btRigidBody ground{btRigidBody::btRigidBodyConstructionInfo(0, &groundMotion, &groundShape)};

    // Gravity, the soft bodies' world information and the ground.
    template <typename World> void SetUp(World& world) {
        world.setGravity(gravity);
        btSoftBodyWorldInfo& info = world.getWorldInfo();
        info.m_gravity = gravity;
        info.m_broadphase = &broadphase;
        info.m_dispatcher = &dispatcher;
        info.m_sparsesdf.Initialize();
        world.addRigidBody(&ground);
    }
};

// The cube's nodes, tetrahedra, boundary faces and edges (links) in a Bullet soft body, 125 kg
// lumped by tetrahedron volume. The FEM world applies no force along links, but its first step's
// node tree never finishes without any (Bullet 3.24 loops over them), so both bodies get them.
btSoftBody* MakeBulletCube(btSoftBodyWorldInfo& info, const Cube& cube) {
    const int n = int(cube.nodes.size() / 3);
    std::vector<btVector3> x(static_cast<size_t>(n));
    std::vector<btScalar> m(size_t(n), 1.0f);
    for (int k = 0; k < n; ++k) {
        x[size_t(k)] = btVector3(cube.nodes[size_t(3 * k)], cube.nodes[size_t(3 * k + 1)], cube.nodes[size_t(3 * k + 2)]);
    }
    btSoftBody* body = new btSoftBody(&info, n, x.data(), m.data());
    for (size_t t = 0; t + 3 < cube.tets.size(); t += 4) {
        body->appendTetra(cube.tets[t], cube.tets[t + 1], cube.tets[t + 2], cube.tets[t + 3]);
    }
    for (const auto& f : cube.faces) {
        body->appendFace(f[0], f[1], f[2]);
    }
    for (const auto& e : cube.edges) {
        body->appendLink(e[0], e[1]);
    }
    for (int k = 0; k < body->m_nodes.size(); ++k) {
        body->m_nodes[k].index = k;
    }
    body->setVolumeMass(btScalar(kDensity * 0.125f));
    body->getCollisionShape()->setMargin(btScalar(0.01));
    body->m_cfg.kDF = 1;
    return body;
}

template <typename World> void StepBullet(benchmark::State& state, World& world, btSoftBody* body, const Cube& cube) {
    const int n = body->m_nodes.size();
    const auto get = [body](int k) {
        const btVector3& x = body->m_nodes[k].m_x;
        return std::array<double, 3>{double(x.x()), double(x.y()), double(x.z())};
    };
    Landing landing(n, get);
    for (auto _ : state) {
        world.stepSimulation(btScalar(kStep), 1, btScalar(kStep));
        landing.Step(get);
    }
    landing.Report(state, cube);
}

void BulletFemCube(benchmark::State& state) {
    const Cube& cube = TheCube();
    BulletParts parts;
    btDeformableBodySolver deformableSolver;
    btDeformableMultiBodyConstraintSolver solver;
    solver.setDeformableSolver(&deformableSolver);
    btDeformableMultiBodyDynamicsWorld world(&parts.dispatcher, &parts.broadphase, &solver, &parts.configuration,
                                             &deformableSolver);
    parts.SetUp(world);
    world.getSolverInfo().m_deformable_erp = btScalar(0.3);
    world.getSolverInfo().m_numIterations = 100;
    world.setLineSearch(false);
    world.setUseProjection(true);
    // Newton iterations on the implicit step (Bullet's "implicit" mode), or one linearised solve.
    world.setImplicit(state.range(0) != 0);
    btSoftBody* body = MakeBulletCube(world.getWorldInfo(), cube);
    body->m_cfg.kKHR = 1;
    body->m_cfg.kCHR = 1;
    body->m_cfg.collisions = btSoftBody::fCollision::SDF_RD | btSoftBody::fCollision::SDF_RDN;
    body->initializeDmInverse();
    body->m_tetraScratches.resize(body->m_tetras.size());
    body->m_tetraScratchesTn.resize(body->m_tetras.size());
    world.addSoftBody(body);
    const btScalar mu = kYoungsModulus / (2.0f * (1.0f + kPoisson));
    const btScalar lambda = kYoungsModulus * kPoisson / ((1.0f + kPoisson) * (1.0f - 2.0f * kPoisson));
    btDeformableGravityForce gravityForce(parts.gravity);
    btDeformableNeoHookeanForce elasticity(mu, lambda, btScalar(0.05));
    world.addForce(body, &gravityForce);
    world.addForce(body, &elasticity);
    StepBullet(state, world, body, cube);
    world.removeSoftBodyForce(body);
    world.removeSoftBody(body);
    delete body;
    world.removeRigidBody(&parts.ground);
}

void BulletPositionBasedCube(benchmark::State& state) {
    const Cube& cube = TheCube();
    BulletParts parts;
    btSequentialImpulseConstraintSolver solver;
    btSoftRigidDynamicsWorld world(&parts.dispatcher, &parts.broadphase, &solver, &parts.configuration);
    parts.SetUp(world);
    btSoftBody* body = MakeBulletCube(world.getWorldInfo(), cube);
    body->m_materials[0]->m_kLST = 1;
    body->m_cfg.piterations = 10;
    body->m_cfg.collisions = btSoftBody::fCollision::SDF_RS;
    world.addSoftBody(body);
    StepBullet(state, world, body, cube);
    world.removeSoftBody(body);
    delete body;
    world.removeRigidBody(&parts.ground);
}

double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void TarvoSoftCube(benchmark::State& state) {
    const int threads = int(state.range(0));
    const Cube& cube = TheCube();
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = context->CreateScene("soft cube");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::RigidActorParams floor;
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(floor, error);
    tarvo::SoftActorParams params;
    params.shape = context->CreateTetMeshShape(cube.nodes, cube.tets, error);
    params.material.neoHookean.youngsModulus = kYoungsModulus;
    params.material.neoHookean.poissonRatio = kPoisson;
    params.material.density = kDensity;
    params.boundaryElementType = tarvo::ActorBoundaryElementType::P1Q3;
    tarvo::Actor* body = tarvo::experimental::CreateSoftActor(scene, params, {}, error);
    if (body != nullptr) {
        body->RegisterQuery(tarvo::QueryType::NodePositions, error);
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return;
    }
    // Node positions come in the actor's frame, which follows the body.
    tarvo::Span<const float> x;
    tarvo::TransformRT root;
    const auto get = [&x, &root](int k) {
        const tarvo::NdArray<float, 3> p =
            root.TransformPoint({x[size_t(3 * k)], x[size_t(3 * k + 1)], x[size_t(3 * k + 2)]});
        return std::array<double, 3>{double(p[0]), double(p[1]), double(p[2])};
    };
    const int n = int(cube.nodes.size() / 3);
    // The rest positions to start from: the query is filled by the first step.
    x = tarvo::Span<const float>(cube.nodes.data(), cube.nodes.size());
    Landing landing(n, get);
    double iterations = 0.0;
    const double cpuStart = ProcessCpuSeconds();
    for (auto _ : state) {
        scene->Step(kStep);
        iterations += double(scene->GetSolverStats().maxNewtonIterations);
        x = body->GetNodePositions(error);
        root = body->GetRootTransform();
        if (x.size() < cube.nodes.size()) {
            state.SkipWithError("no node positions");
            break;
        }
        landing.Step(get);
    }
    const double cpuSeconds = ProcessCpuSeconds() - cpuStart;
    landing.Report(state, cube);
    state.counters["newtonIterationsPerStep"] = iterations / double(std::max<int64_t>(state.iterations(), 1));
    // Every thread's CPU time over the steps (workers spinning for work included), per step.
    state.counters["processCpuMsPerStep"] = 1e3 * cpuSeconds / double(std::max<int64_t>(state.iterations(), 1));
    tarvo::DestroyContext(context);
}

BENCHMARK(BulletFemCube)->ArgNames({"newton"})->Arg(1)->Arg(0)->Iterations(kSteps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BulletPositionBasedCube)->Iterations(kSteps)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoSoftCube)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(9)
    ->Arg(16)
    ->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
