/*
 * Times the element loop of a Neo-Hookean soft body on its own, with no time stepping and no
 * linear solve. BodyOf builds both test meshes once and keeps them for later runs, and BulletBody
 * copies its nodes, tetrahedra and displacements from the same Body, so the two engines work on
 * equal input. The first benchmark argument picks the mesh; the engine's benchmarks take a second
 * one, the worker count. Setup happens before the timed loops, which repeat one assembly or one
 * force evaluation on unchanged displacements.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <tuple>
#include <vector>

#include <BulletSoftBody/btDeformableNeoHookeanForce.h>
#include <BulletSoftBody/btSoftBody.h>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_scene_impl.h"
#include "soft/tarvo_soft.h"
#include "soft/tarvo_soft_assembly.h"

// The soft body's element pass (Neo-Hookean elasticity: gradient and Hessian, or the gradient
// alone) over the 5000-tetrahedron cube and a 100k-tetrahedron block on 1 to 16 workers (the
// caller included), beside Bullet 3.24's btDeformableNeoHookeanForce elastic force on the same
// tetrahedra and displacements (updateDeformation for F, then addScaledElasticForce; one thread),
// in the same run.
//   build/release/bin/tarvo_soft_elastic_force_vs_bullet_bench
//       --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

namespace {

using namespace tarvo;

// Five tetrahedra fill a cell, so body 0 has 10 * 10 * 10 * 5 = 5000 of them and any other value
// gives 20 * 20 * 50 * 5 = 100000.
NdArray<int, 3> Cells(int body) {
    return body == 0 ? NdArray<int, 3>{10, 10, 10} : NdArray<int, 3>{20, 20, 50};
}

// One soft actor of the body, displaced by up to 1% of its size, in a scene of its own; the
// context's scheduler is unbound again, so that each run binds the worker count it measures.
struct Body {
    using Registry = entt::basic_registry<entt::entity>;

    Context* context = nullptr;
    SceneImpl* scene = nullptr;
    entt::entity entity{};
    std::vector<NdArray<float, 3>> nodes;
    std::vector<NdArray<int, 4>> tets;
    std::vector<float> u;

    explicit Body(int which) {
        const NdArray<int, 3> cells = Cells(which);
        // Both bodies use cells with an edge of 0.05, giving 0.5 x 0.5 x 0.5 and 1 x 1 x 2.5.
        // Element size stays equal and the element count is what changes between them.
        const NdArray<float, 3> size{0.05f * float(cells[0]), 0.05f * float(cells[1]), 0.05f * float(cells[2])};
        std::tie(nodes, tets) = UniformCubeTetMeshData(cells, size);
        context = CreateContext(1);
        scene = static_cast<SceneImpl*>(context->CreateScene("bench"));
        std::vector<float> coordinates;
        for (const auto& n : nodes) {
            coordinates.insert(coordinates.end(), n.begin(), n.end());
        }
        std::vector<int> connectivity;
        for (const auto& t : tets) {
            connectivity.insert(connectivity.end(), t.begin(), t.end());
        }
        Error error;
        SoftActorParams params;
        params.shape = context->CreateTetMeshShape(coordinates, connectivity, error);
        // With inertia and gravity off, the pass is left with the elastic term, to match Bullet's
        // elastic-only call.
        params.hasInertia = false;
        params.hasGravity = false;
        Actor* actor = experimental::CreateSoftActor(scene, params, {}, error);
        entity = static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
        // The fixed seed repeats the same displacements from run to run. Each component stays
        // within 5e-4, 1% of the 0.05 cell edge, too little to turn a tetrahedron inside out.
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> unit(-5e-4f, 5e-4f);
        u.resize(3 * nodes.size());
        for (float& v : u) {
            v = unit(rng);
        }
        auto& current = scene->GetRegistry().get<soft::SoftDisplacement>(entity);
        // Writes three floats per node, so the actor's column must hold at least 3 * nodes.size()
        // values.
        std::copy(u.begin(), u.end(), current.Data());
        // Assemble is called without a scene step around it, so the step size in the integrator
        // state it passes on is set here by hand.
        scene->GetRegistry().get<CTimeIntegratorState>(entity).stageStepSize = 0.01f;
        if (TaskScheduler* bound = TaskScheduler::TryGet()) {
            bound->UnbindThisThread();
        }
    }

    int NumElements() const { return int(tets.size()); }

    // Calls the body assembly directly on the actor's registry components instead of going through
    // a scene step. The residual is requested in both modes, and hessian adds its derivative. One
    // displacement column serves all three column arguments, and ElementPass reads the outcome
    // from fullResidual in CActorSnle.
    void Assemble(bool hessian) {
        Registry& registry = scene->GetRegistry();
        const auto& current = registry.get<soft::SoftDisplacement>(entity);
        const soft::ConstFloatColumn column(current.Data(), current.Size());
        AssemblyParams params;
        params.assembleResidual = true;
        params.assembleDResidual = hessian;
        soft::AssembleBodyImpl(params, ecs::CtxGlobal<CSceneGravity const>(registry.ctx().get<CSceneGravity>()), false,
                               false, true, registry.get<CLocal2GlobalMap>(entity),
                               registry.get<CNodalBasedStructure>(entity),
                               registry.get<FemDiscretization<tetrahedral::Pk3DElement<1, 1>>>(entity),
                               registry.get<FemDiscretization<tetrahedral::Pk3DElement<1, 4>>>(entity), TransformRT{},
                               registry.get<CSoftMaterialParams>(entity), registry.get<CTimeIntegratorState>(entity),
                               column, column, column, registry.get<CMassMatrix>(entity),
                               registry.get<CActorSnle>(entity), nullptr);
    }
};

// The first call constructs both bodies, whichever one is asked for, so that cost falls in the
// setup of the first benchmark to run. The returned references stay valid for later runs.
Body& BodyOf(int which) {
    static Body cube(0);
    static Body block(1);
    return which == 0 ? cube : block;
}

void ElementPass(benchmark::State& state, bool hessian) {
    Body& body = BodyOf(int(state.range(0)));
    const int workers = int(state.range(1));
    // The calling thread counts as a worker: 16 workers need a scheduler of 15, and 1 worker needs
    // none. The scheduler must outlive the loop and is destroyed on return, before the next run
    // makes its own.
    const auto scheduler = workers > 1 ? std::make_unique<TaskScheduler>(workers - 1) : nullptr;
    for (auto _ : state) {
        body.Assemble(hessian);
        benchmark::DoNotOptimize(body.scene->GetRegistry().get<CActorSnle>(body.entity).fullResidual.Data());
    }
    // Counts tetrahedra, so the reported rate is elements per second and can be compared across
    // meshes and with Bullet.
    state.SetItemsProcessed(state.iterations() * body.NumElements());
    const NodalBasedStructure& structure = body.scene->GetRegistry().get<CNodalBasedStructure>(body.entity);
    state.counters["items"] = structure.GetNumSubTasks();
    state.counters["colours"] = structure.GetNumColours();
    state.counters["tasks"] = details::ComputeNumAssemblyTasks(structure, body.NumElements(), hessian, workers);
}

void BM_SoftElementPassGradientAndHessian(benchmark::State& state) {
    ElementPass(state, true);
}
void BM_SoftElementPassGradient(benchmark::State& state) {
    ElementPass(state, false);
}

// Bullet's soft body over the same nodes and tetrahedra with the same displacements, and its
// Neo-Hookean force with the actor's Lame parameters.
struct BulletBody {
    // The soft body keeps a pointer to info, and the force keeps one to the body. Members are
    // destroyed in reverse order, so this declaration order lets each user go before what it
    // points to.
    btSoftBodyWorldInfo info;
    std::unique_ptr<btSoftBody> body;
    std::unique_ptr<btDeformableNeoHookeanForce> force;
    btAlignedObjectArray<btVector3> forces;

    explicit BulletBody(const Body& source) {
        const size_t n = source.nodes.size();
        std::vector<btVector3> x(n);
        std::vector<btScalar> m(n, 1.0f);
        for (size_t k = 0; k < n; ++k) {
            x[k] = btVector3(source.nodes[k][0], source.nodes[k][1], source.nodes[k][2]);
        }
        body = std::make_unique<btSoftBody>(&info, int(n), x.data(), m.data());
        for (const auto& t : source.tets) {
            body->appendTetra(t[0], t[1], t[2], t[3]);
        }
        for (int k = 0; k < body->m_nodes.size(); ++k) {
            // Bullet's force code writes a node's force to the slot given by its index. No world
            // numbers the nodes here, so it is done by hand, in the order that also makes 3 * k
            // the node's offset in u.
            body->m_nodes[k].index = k;
            const float* u = &source.u[size_t(3 * k)];
            body->m_nodes[k].m_q = body->m_nodes[k].m_x;
            body->m_nodes[k].m_x += btVector3(u[0], u[1], u[2]);
        }
        body->initializeDmInverse();
        // updateDeformation stores its result for tetrahedron i in scratch entry i, so the arrays
        // must be sized before the first call.
        body->m_tetraScratches.resize(body->m_tetras.size());
        body->m_tetraScratchesTn.resize(body->m_tetras.size());
        // Body leaves the actor's material at its defaults, so these constants have to agree with
        // those defaults for the comparison to hold. By the usual formulas mu is about 34483 and
        // lambda about 310345.
        const soft::LameParameters lame = soft::LameFromYoungsModulus(1e5f, 0.45f);
        force = std::make_unique<btDeformableNeoHookeanForce>(lame.mu, lame.lambda, 0.0f);
        force->addSoftBody(body.get());
        forces.resize(int(n));
    }
};

void BM_BulletNeoHookeanElasticForce(benchmark::State& state) {
    Body& source = BodyOf(int(state.range(0)));
    // Kept across repetitions, so each Bullet body is built once, outside the timed loop. The
    // benchmark argument is the array index and must be 0 or 1.
    static std::unique_ptr<BulletBody> bodies[2];
    std::unique_ptr<BulletBody>& bullet = bodies[state.range(0)];
    if (!bullet) {
        bullet = std::make_unique<BulletBody>(source);
    }
    for (auto _ : state) {
        // addScaledElasticForce adds to what the array holds, so without clearing, the forces
        // would pile up from one iteration to the next. The clearing is part of the measured time.
        for (int k = 0; k < bullet->forces.size(); ++k) {
            bullet->forces[k].setZero();
        }
        bullet->body->updateDeformation();
        bullet->force->addScaledElasticForce(1.0f, bullet->forces);
        benchmark::DoNotOptimize(&bullet->forces[0]);
    }
    state.SetItemsProcessed(state.iterations() * source.NumElements());
}

// Registers ten pairs in the order ElementPass reads them, mesh first and workers second, from (0,
// 1) to (1, 16).
void WorkerArgs(benchmark::internal::Benchmark* b) {
    for (int body = 0; body < 2; ++body) {
        for (const int workers : {1, 2, 4, 8, 16}) {
            b->Args({body, workers});
        }
    }
}

// Wall time is what shows the gain from more workers; the default CPU time covers the main thread
// alone.
BENCHMARK(BM_SoftElementPassGradientAndHessian)->Apply(WorkerArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SoftElementPassGradient)->Apply(WorkerArgs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulletNeoHookeanElasticForce)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
