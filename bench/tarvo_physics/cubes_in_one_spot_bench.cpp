#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <memory>

#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// Unit cubes all placed at one point, stepped from rest: each would meet every other one, and the
// actors' contact pair limit (ContactParams::maxContactPairs) keeps the memory and time of a step
// in proportion to their number. One iteration is one step, ten a run, the first one included.
// Run alone for the peak memory:
//
//   build/release/bin/tarvo_physics_bench --benchmark_filter=CubesInOneSpot/cubes:1000
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=1
//
// Counters: peak_rss_MB (the process's peak resident size after the run), dropped_pairs (the
// colliders the limit left out in the last step) and warnings (the limit's Warning, said once).

namespace {

struct ContextDeleter {
    void operator()(tarvo::Context* context) const { tarvo::DestroyContext(context); }
};

tarvo::ShapeHandle UnitCube(tarvo::Context* context, tarvo::Error& error) {
    const float coordinates[] = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
    // Outward-facing triangles, two a face.
    const int triangles[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                             1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    return context->CreateTriMeshShape(tarvo::Span<const float>(coordinates, std::size(coordinates)),
                                       tarvo::Span<const int>(triangles, std::size(triangles)), error);
}

void CubesInOneSpot(benchmark::State& state) {
    static std::atomic<int> warnings{0};
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel channel, const char* message, const char*, int) {
        warnings += channel == tarvo::LogChannel::Warning &&
                    std::strstr(message, "ContactParams::maxContactPairs") != nullptr;
    });
    std::unique_ptr<tarvo::Context, ContextDeleter> context(tarvo::CreateContext(int32_t(state.range(1))));
    tarvo::Scene* scene = context->CreateScene("heap");
    tarvo::Error error;
    const tarvo::ShapeHandle cube = UnitCube(context.get(), error);
    for (int64_t i = 0; i < state.range(0) && error.IsOK(); ++i) {
        tarvo::RigidActorParams params;
        params.name = "cube";
        params.shape = cube;
        scene->CreateRigidActor(params, error);
    }
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        return;
    }
    for (auto _ : state) {
        scene->Step(0.01);
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MB"] = double(usage.ru_maxrss) / 1024.0;
    state.counters["dropped_pairs"] = scene->GetSolverStats().droppedContactPairs;
    state.counters["warnings"] = warnings.load();
    context->DestroyScene(scene);
}

// Cubes by workers.
BENCHMARK(CubesInOneSpot)
    ->ArgsProduct({{250, 1000}, {2}})
    ->ArgNames({"cubes", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace
