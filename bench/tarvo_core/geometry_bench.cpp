// Bounding-volume hierarchy build and closest-triangle queries over closed blob meshes of 10^4 to
// 10^6 triangles, and signed-distance grid builds from a 100k-triangle blob at 64^3, 128^3 and
// 256^3 cells (serially and on the task scheduler). The comparison with OpenVDB's mesh-to-level-set
// conversion at the same voxel size is the separate program tarvo_sdf_vs_openvdb_bench.
//   build/release/bin/tarvo_core_bench --benchmark_filter='Bvh|Sdf'

#include <benchmark/benchmark.h>

#include <limits>
#include <memory>
#include <vector>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/tasks/task_scheduler.h"

#include "bench_meshes.h"

namespace {

using tarvo::Aabb;
using tarvo::bench::Vec3;

const std::shared_ptr<const tarvo::TriangularMesh>& Blob(int triangles) {
    static std::shared_ptr<const tarvo::TriangularMesh> meshes[8];
    int slot = 0;
    for (int t = 10000; t < triangles; t *= 10) {
        ++slot;
    }
    if (meshes[slot] == nullptr) {
        meshes[slot] = tarvo::bench::ToMesh(tarvo::bench::BumpySphereWithTriangles(triangles));
    }
    return meshes[slot];
}

void BM_BvhBuild(benchmark::State& state) {
    const auto& mesh = Blob(static_cast<int>(state.range(0)));
    std::unique_ptr<tarvo::TaskScheduler> scheduler =
        state.range(1) > 0 ? std::make_unique<tarvo::TaskScheduler>(static_cast<int>(state.range(1))) : nullptr;
    const tarvo::TriangularMeshBvhObject<Aabb> object(mesh, {});
    for (auto _ : state) {
        tarvo::BvhTree<Aabb> tree(&object, tarvo::BvhTreeParams{});
        benchmark::DoNotOptimize(tree.GetNodeCount());
    }
    state.counters["triangles"] = object.GetNumElements();
    state.SetItemsProcessed(state.iterations() * object.GetNumElements());
}
BENCHMARK(BM_BvhBuild)
    ->ArgsProduct({{10000, 100000, 1000000}, {0, 15}})
    ->ArgNames({"triangles", "workers"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Random points in the blob's box: FindClosest from element 0 (the tree's plain query).
void BM_BvhFindClosest(benchmark::State& state) {
    const auto& mesh = Blob(static_cast<int>(state.range(0)));
    const tarvo::TriangularMeshBvhObject<Aabb> object(mesh, {});
    const tarvo::BvhTree<Aabb> tree(&object, tarvo::BvhTreeParams{});
    const std::vector<Vec3> points = tarvo::bench::RandomPointsInBox(4096, -1.3f, 1.3f, 5);
    for (auto _ : state) {
        float sum = 0.0f;
        for (const Vec3& p : points) {
            float d2;
            tree.FindClosest(p, &d2);
            sum += d2;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(points.size()));
}
BENCHMARK(BM_BvhFindClosest)->Arg(10000)->Arg(100000)->Arg(1000000);

// The collider's signed-distance query (closest triangle with the previous point's as hint, and the
// pseudo-normal sign) over random points and over a coherent row of points.
void BM_MeshColliderSignedDistance(benchmark::State& state) {
    const auto& mesh = Blob(100000);
    tarvo::MeshColliderBvh<Aabb> collider(mesh);
    collider.Build(false);
    std::vector<Vec3> points = tarvo::bench::RandomPointsInBox(4096, -1.3f, 1.3f, 6);
    if (state.range(0) == 1) {
        for (size_t i = 0; i < points.size(); ++i) {
            points[i] = {-1.3f + 2.6f * static_cast<float>(i) / static_cast<float>(points.size()), 0.2f, 0.1f};
        }
    }
    for (auto _ : state) {
        tarvo::DynamicArray<int> indices;
        tarvo::DynamicArray<Vec3> positions;
        tarvo::SdfInfo info;
        bool unit;
        tarvo::FindPointContactsT(tarvo::Span<const Vec3>(points), &collider,
                                  tarvo::ContactDetectionParams{std::numeric_limits<float>::infinity(), true},
                                  tarvo::TransformRT{}, indices, positions, info, unit);
        benchmark::DoNotOptimize(info.distances.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(points.size()));
    state.SetLabel(state.range(0) == 1 ? "coherent" : "random");
}
BENCHMARK(BM_MeshColliderSignedDistance)->Arg(0)->Arg(1);

// A grid of n^3 cells over the 100k-triangle blob (LargestAxis mode, delta 1/n, no padding).
void BM_SdfBuild(benchmark::State& state) {
    const auto& mesh = Blob(100000);
    const int n = static_cast<int>(state.range(0));
    const int workers = static_cast<int>(state.range(1));
    std::unique_ptr<tarvo::TaskScheduler> scheduler =
        workers > 0 ? std::make_unique<tarvo::TaskScheduler>(workers) : nullptr;
    tarvo::GridSdfParams params;
    params.resolutionMode = tarvo::GridSdfResolutionMode::LargestAxis;
    params.resolutionDelta = {1.0f / static_cast<float>(n), 1.0f / static_cast<float>(n), 1.0f / static_cast<float>(n)};
    params.boundaryPaddingDist = 0.0f;
    int64_t nodes = 0;
    for (auto _ : state) {
        tarvo::Error error;
        const tarvo::GridSdf sdf(mesh, params, error);
        nodes = static_cast<int64_t>(sdf.GetGrid()->GetValues().size());
        benchmark::DoNotOptimize(sdf.GetGrid()->GetValues().data());
    }
    state.counters["nodes"] = static_cast<double>(nodes);
    state.SetItemsProcessed(state.iterations() * nodes);
}
BENCHMARK(BM_SdfBuild)
    ->Args({64, 0})
    ->Args({64, 15})
    ->Args({128, 15})
    ->Args({256, 15})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
