// Signed-distance grids from the same 100k-triangle closed blob at the same voxel size, side by
// side: the engine's GridSdf (exact distance at every node of the dense grid) and OpenVDB's
// mesh-to-level-set conversion, once with its default narrow band (3 voxels each side; voxels
// further away hold the background value) and once with bands wide enough to reach every node of
// the engine's grid (OpenVDB then also fills the voxels within those distances outside the grid's
// box; "distances" counts the values each produced). Grids of 64^3, 128^3 and 256^3 cells, on 1 thread and on 16.
// The three compute different numbers of values, so "per_distance" gives the time per computed
// value as well: the whole-grid time compares the jobs, the per-value time the methods.
//   build/release/bin/tarvo_sdf_vs_openvdb_bench --benchmark_enable_random_interleaving=true
//   (continued) --benchmark_repetitions=3
// OpenVDB is used here only, as the baseline; the engine does not link it.

#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <openvdb/openvdb.h>
#include <openvdb/tools/MeshToVolume.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/tasks/task_scheduler.h"

#include "../tarvo_core/bench_meshes.h"

namespace {

const tarvo::bench::MeshData& Blob() {
    static const tarvo::bench::MeshData mesh = tarvo::bench::BumpySphere(158, 316);
    return mesh;
}

// The engine's cell size for n cells along the blob's largest side (LargestAxis, delta 1 / n).
float VoxelSize(const tarvo::TriangularMesh& mesh, int n) {
    const auto side = mesh.GetAabb().max - mesh.GetAabb().min;
    return std::max(side[0], std::max(side[1], side[2])) / static_cast<float>(n);
}

// The voxel size, the number of values computed, and the (real) time per computed value.
void SetDistanceCounters(benchmark::State& state, float voxel, double distances) {
    state.counters["voxel"] = voxel;
    state.counters["distances"] = distances;
    state.counters["per_distance"] =
        benchmark::Counter(distances, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_TarvoGridSdf(benchmark::State& state) {
    static const auto mesh = tarvo::bench::ToMesh(Blob());
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    std::unique_ptr<tarvo::TaskScheduler> scheduler =
        threads > 1 ? std::make_unique<tarvo::TaskScheduler>(threads - 1) : nullptr;
    tarvo::GridSdfParams params;
    params.resolutionMode = tarvo::GridSdfResolutionMode::Explicit;
    const float voxel = VoxelSize(*mesh, n);
    params.resolutionDelta = {voxel, voxel, voxel};
    params.boundaryPaddingDist = 0.0f;
    double nodes = 0;
    for (auto _ : state) {
        tarvo::Error error;
        const tarvo::GridSdf sdf(mesh, params, error);
        nodes = static_cast<double>(sdf.GetGrid()->GetValues().size());
        benchmark::DoNotOptimize(sdf.GetGrid()->GetValues().data());
    }
    SetDistanceCounters(state, voxel, nodes);
    state.counters["triangles"] = static_cast<double>(mesh->GetNumElements());
}

// The narrow-band widths (in voxels) that reach every node of the engine's grid: its largest
// distances outside and inside the surface, plus one voxel.
struct Bands {
    float outside;
    float inside;
};
Bands BandsCoveringTheGrid(const std::shared_ptr<const tarvo::TriangularMesh>& mesh, int n) {
    static std::map<int, Bands> cache;
    if (const auto found = cache.find(n); found != cache.end()) {
        return found->second;
    }
    tarvo::TaskScheduler scheduler(15);
    tarvo::GridSdfParams params;
    params.resolutionMode = tarvo::GridSdfResolutionMode::Explicit;
    const float voxel = VoxelSize(*mesh, n);
    params.resolutionDelta = {voxel, voxel, voxel};
    params.boundaryPaddingDist = 0.0f;
    tarvo::Error error;
    const tarvo::GridSdf sdf(mesh, params, error);
    float outside = 0.0f;
    float inside = 0.0f;
    for (const float v : sdf.GetGrid()->GetValues()) {
        outside = std::max(outside, v);
        inside = std::max(inside, -v);
    }
    const Bands bands{std::ceil(outside / voxel) + 1.0f, std::ceil(inside / voxel) + 1.0f};
    cache[n] = bands;
    return bands;
}

void RunOpenVdb(benchmark::State& state, bool wholeGrid) {
    openvdb::initialize();
    static const auto mesh = tarvo::bench::ToMesh(Blob());
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
    std::vector<openvdb::Vec3s> points;
    for (const auto& p : Blob().nodes) {
        points.emplace_back(p[0], p[1], p[2]);
    }
    std::vector<openvdb::Vec3I> triangles;
    for (const auto& t : Blob().triangles) {
        triangles.emplace_back(t[0], t[1], t[2]);
    }
    const float voxel = VoxelSize(*mesh, n);
    const auto transform = openvdb::math::Transform::createLinearTransform(voxel);
    const Bands bands = BandsCoveringTheGrid(mesh, n);
    double active = 0;
    for (auto _ : state) {
        openvdb::FloatGrid::Ptr grid;
        if (wholeGrid) {
            grid = openvdb::tools::meshToSignedDistanceField<openvdb::FloatGrid>(
                *transform, points, triangles, std::vector<openvdb::Vec4I>(), bands.outside, bands.inside);
        } else {
            grid = openvdb::tools::meshToLevelSet<openvdb::FloatGrid>(*transform, points, triangles, 3.0f);
        }
        active = static_cast<double>(grid->activeVoxelCount());
        benchmark::DoNotOptimize(grid.get());
    }
    SetDistanceCounters(state, voxel, active);
}

void BM_OpenVdbNarrowBand(benchmark::State& state) {
    RunOpenVdb(state, false);
}
void BM_OpenVdbWholeGrid(benchmark::State& state) {
    RunOpenVdb(state, true);
}

void Sizes(benchmark::internal::Benchmark* b) {
    for (const int threads : {1, 16}) {
        for (const int n : {64, 128, 256}) {
            b->Args({n, threads});
        }
    }
    b->ArgNames({"cells", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
}

BENCHMARK(BM_TarvoGridSdf)->Apply(Sizes);
BENCHMARK(BM_OpenVdbNarrowBand)->Apply(Sizes);
BENCHMARK(BM_OpenVdbWholeGrid)->Apply(Sizes);

} // namespace
