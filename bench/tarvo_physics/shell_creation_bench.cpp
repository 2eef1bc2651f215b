/*
 * Times InitShellActor on a new entity in a registry that is initialised once per benchmark run,
 * while the sheet shape is built a single time and shared by both worker settings. Node
 * generation, shape construction and registry set-up all stay outside the timed loop.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"

#include "shape/tarvo_shape.h"
#include "ecs/tarvo_ecs_registry.h"
#include "scene/tarvo_ecs_init.h"
#include "shell/tarvo_shell_init.h"

// Creating a shell actor of a 100 000-triangle sheet (a 250 x 200 grid of cells): the stencils,
// maps, sparsity and system block on the calling thread, the mass assembly on 1 or 16 workers.
namespace {

using namespace tarvo;
using Vec3 = NdArray<float, 3>;

std::shared_ptr<const TriangularMeshShape> Sheet() {
    constexpr int kCellsX = 250;
    constexpr int kCellsY = 200;
    std::vector<Vec3> nodes;
    for (int j = 0; j <= kCellsY; ++j) {
        for (int i = 0; i <= kCellsX; ++i) {
            nodes.push_back({0.01f * float(i), 0.01f * float(j), 0.0f});
        }
    }
    std::vector<NdArray<int, 3>> triangles;
    for (int j = 0; j < kCellsY; ++j) {
        for (int i = 0; i < kCellsX; ++i) {
            const int a = j * (kCellsX + 1) + i;
            // Both halves of a cell share the diagonal from a to a + kCellsX + 2 and wind the same
            // way, so normals agree across the sheet. For cell (0, 0) they are {0, 1, 252} and {0,
            // 252, 251}; 250 x 200 cells give 100000 triangles.
            triangles.push_back({a, a + 1, a + kCellsX + 2});
            triangles.push_back({a, a + kCellsX + 2, a + kCellsX + 1});
        }
    }
    auto mesh = std::make_shared<const TriangularMesh>(Span<const Vec3>(nodes.data(), nodes.size()),
                                                       Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
    return std::make_shared<const TriangularMeshShape>(std::move(mesh), MeshShapeAttachments{}, nullptr);
}

void BM_CreateShellSheet100k(benchmark::State& state) {
    const int workers = static_cast<int>(state.range(0));
    // The argument 16 makes a TaskScheduler(15); the argument 1 leaves the pointer null.
    const auto scheduler = workers > 1 ? std::make_unique<TaskScheduler>(workers - 1) : nullptr;
    static const std::shared_ptr<const TriangularMeshShape> shape = Sheet();
    entt::basic_registry<entt::entity> registry;
    ecs::InitializeComponentRegistryOnce(registry);
    ecs::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);
    const experimental::ShellActorParams params;
    for (auto _ : state) {
        const entt::entity e = registry.create();
        Error error;
        InitShellActor(registry, e, params, shape, error);
        benchmark::DoNotOptimize(error.IsOK());
        // Destruction is untimed, and it keeps the registry from gathering one more shell per
        // iteration.
        state.PauseTiming();
        registry.destroy(e);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}

} // namespace

BENCHMARK(BM_CreateShellSheet100k)->Arg(1)->Arg(16)->ArgName("workers")->UseRealTime()->Unit(benchmark::kMillisecond);
