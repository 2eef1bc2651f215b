#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/model_utils.h"

#include "scene/tarvo_context_impl.h"

// Sixteen threads asking for the same model file at once, as the actors of a scene built from one
// asset do: through the shape file cache (one read and one shape, shared) against sixteen
// independent loads. Each round starts from an empty cache, so the cached figure includes the one
// real load.

namespace {

constexpr int kThreads = 16;

// A tetrahedral cube of 16^3 cells (20480 tetrahedra) saved as an HDF5 model file.
const std::string& ModelPath() {
    static const std::string path = [] {
        const std::string file =
            (std::filesystem::temp_directory_path() / ("tarvo_shape_cache_bench_" + std::to_string(::getpid()) + ".h5"))
                .string();
        const auto [nodes, tets] = tarvo::UniformCubeTetMeshData({16, 16, 16}, {1.0f, 1.0f, 1.0f});
        tarvo::ModelData model;
        model.mesh.emplace();
        model.mesh->nodesPerElement = 4;
        for (const auto& p : nodes) {
            model.mesh->coordinates.push_back(p[0]);
            model.mesh->coordinates.push_back(p[1]);
            model.mesh->coordinates.push_back(p[2]);
        }
        for (const auto& t : tets) {
            for (int i = 0; i < 4; ++i) {
                model.mesh->connectivity.push_back(t[i]);
            }
        }
        tarvo::Error error;
        tarvo::model::SaveToFile(model, file, tarvo::FileFormat::Hdf5, error);
        if (!error.IsOK()) {
            std::fprintf(stderr, "%s\n", error.ToString().c_str());
            std::abort();
        }
        std::atexit([] { std::filesystem::remove(ModelPath()); });
        return file;
    }();
    return path;
}

void LoadFromSixteenThreads(benchmark::State& state, bool useCache) {
    const std::string& path = ModelPath();
    tarvo::Context* context = tarvo::CreateContext(-1);
    context->EnableFileCache(useCache);
    for (auto _ : state) {
        context->ClearFileCache();
        std::vector<tarvo::ShapeHandle> handles(kThreads);
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] {
                tarvo::Error error;
                handles[i] = context->LoadShapeFromFile(path, error);
                if (!error.IsOK()) {
                    state.SkipWithError(error.GetMessage());
                }
            });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        benchmark::DoNotOptimize(handles.data());
    }
    tarvo::DestroyContext(context);
    state.SetItemsProcessed(state.iterations() * kThreads);
}

void BM_SixteenLoadsThroughTheCache(benchmark::State& state) {
    LoadFromSixteenThreads(state, true);
}
BENCHMARK(BM_SixteenLoadsThroughTheCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SixteenIndependentLoads(benchmark::State& state) {
    LoadFromSixteenThreads(state, false);
}
BENCHMARK(BM_SixteenIndependentLoads)->Unit(benchmark::kMillisecond)->UseRealTime();

// A load that finds its shape in the cache: key, stamp, look-up and a new handle.
void BM_CachedLoad(benchmark::State& state) {
    const std::string& path = ModelPath();
    tarvo::Context* context = tarvo::CreateContext(0);
    context->EnableFileCache(true);
    tarvo::Error error;
    const tarvo::ShapeHandle first = context->LoadShapeFromFile(path, error);
    for (auto _ : state) {
        tarvo::ShapeHandle handle = context->LoadShapeFromFile(path, error);
        benchmark::DoNotOptimize(handle.value);
    }
    tarvo::DestroyContext(context);
}
BENCHMARK(BM_CachedLoad)->Unit(benchmark::kMicrosecond);

} // namespace
