// Mesh operations through libtarvo_mesh and the stand-in helper (one process per call, the request
// and the answer over pipes) beside the same CGAL calls made in this process on the same meshes:
// the ratio is what running a request in the helper costs on top of the work itself.

#include <benchmark/benchmark.h>

#include <cmath>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "cleanup_mesh.h"
#include "decimate_mesh.h"
#include "remesh_surface.h"
#include "tarvo_mesh/mesh_operations.h"
#include "test_meshes.h"

namespace {

namespace cli = tarvo::mesh::cli;

// An icosphere of radius 1 split `levels` times: 20 * 4^levels triangles (1280 for 3, 81920 for 6),
// through floats as the engine holds it, so that both sides start from the same numbers.
cli::MeshData Icosphere(int levels) {
    const tarvo::mesh::testing::TestMesh sphere = tarvo::mesh::testing::Icosphere(levels, 1.0f);
    return {3, std::vector<double>(sphere.coordinates.begin(), sphere.coordinates.end()), sphere.connectivity};
}

// Every triangle with vertices of its own.
cli::MeshData Soup(const cli::MeshData& mesh) {
    cli::MeshData soup;
    for (int32_t index : mesh.connectivity) {
        soup.connectivity.push_back(static_cast<int32_t>(soup.coordinates.size() / 3));
        for (int k = 0; k < 3; ++k) {
            soup.coordinates.push_back(mesh.coordinates[3 * static_cast<size_t>(index) + k]);
        }
    }
    return soup;
}

// The engine's form of a wire mesh, kept alive beside its view.
struct EngineMesh {
    std::vector<float> coordinates;
    std::vector<int32_t> connectivity;
    explicit EngineMesh(const cli::MeshData& mesh)
        : coordinates(mesh.coordinates.begin(), mesh.coordinates.end()), connectivity(mesh.connectivity) {}
    tarvo::MeshDataView View() const {
        tarvo::MeshDataView view;
        view.nodesPerElement = 3;
        view.coordinates = {coordinates.data(), coordinates.size()};
        view.connectivity = {connectivity.data(), connectivity.size()};
        return view;
    }
};

const cli::MeshData& Sphere(int levels) {
    static std::map<int, cli::MeshData> spheres;
    auto found = spheres.find(levels);
    return found != spheres.end() ? found->second : spheres.emplace(levels, Icosphere(levels)).first->second;
}

// Remeshing at the sphere's own density (its edges are about 1.9 / 2^levels long; the relative edge
// size is a fraction of the box's mean side, 2).
tarvo::mesh::SurfaceRemeshingParams RemeshParams(int levels) {
    tarvo::mesh::SurfaceRemeshingParams params;
    params.method = tarvo::mesh::SurfaceRemeshingMethod::Isotropic;
    params.edgeSize = 1.9 / std::pow(2.0, levels) / 2.0;
    return params;
}

tarvo::mesh::MeshDecimateParams DecimateParams(int levels) {
    return {1.5 * 1.9 / std::pow(2.0, levels)};
}

void Report(benchmark::State& state, const cli::MeshData& input) {
    state.counters["triangles"] = static_cast<double>(input.connectivity.size() / 3);
}

void Check(benchmark::State& state, bool ok, const std::string& failure) {
    if (!ok) {
        state.SkipWithError(failure.c_str());
    }
}

void BM_RemeshSurface_Helper(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    const EngineMesh mesh(Sphere(levels));
    for (auto _ : state) {
        tarvo::Error error;
        benchmark::DoNotOptimize(tarvo::mesh::RemeshSurface(mesh.View(), RemeshParams(levels), error));
        Check(state, error.IsOK(), error.GetMessage());
    }
    Report(state, Sphere(levels));
}

void BM_RemeshSurface_InProcess(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    for (auto _ : state) {
        cli::MeshData output;
        std::string failure;
        Check(state, ordwin::mesh_cli::RemeshSurface(Sphere(levels), RemeshParams(levels), output, failure), failure);
        benchmark::DoNotOptimize(output);
    }
    Report(state, Sphere(levels));
}

void BM_DecimateMesh_Helper(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    const EngineMesh mesh(Sphere(levels));
    for (auto _ : state) {
        tarvo::Error error;
        benchmark::DoNotOptimize(tarvo::mesh::DecimateMesh(mesh.View(), DecimateParams(levels), error));
        Check(state, error.IsOK(), error.GetMessage());
    }
    Report(state, Sphere(levels));
}

void BM_DecimateMesh_InProcess(benchmark::State& state) {
    const int levels = static_cast<int>(state.range(0));
    for (auto _ : state) {
        cli::MeshData output;
        std::string failure;
        Check(state, ordwin::mesh_cli::DecimateMesh(Sphere(levels), DecimateParams(levels), output, failure), failure);
        benchmark::DoNotOptimize(output);
    }
    Report(state, Sphere(levels));
}

void BM_CleanupMesh_Helper(benchmark::State& state) {
    const cli::MeshData soup = Soup(Sphere(static_cast<int>(state.range(0))));
    const EngineMesh mesh(soup);
    for (auto _ : state) {
        tarvo::Error error;
        benchmark::DoNotOptimize(tarvo::mesh::CleanupMesh(mesh.View(), error));
        Check(state, error.IsOK(), error.GetMessage());
    }
    Report(state, soup);
}

void BM_CleanupMesh_InProcess(benchmark::State& state) {
    const cli::MeshData soup = Soup(Sphere(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        cli::MeshData output;
        std::string failure;
        Check(state, ordwin::mesh_cli::CleanupMesh(soup, output, failure), failure);
        benchmark::DoNotOptimize(output);
    }
    Report(state, soup);
}

// The fixed cost of one request: a one-triangle mesh that the helper hands back unchanged
// (decimation at distance 0).
void BM_EmptyRoundTrip_Helper(benchmark::State& state) {
    const EngineMesh triangle(cli::MeshData{3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}});
    for (auto _ : state) {
        tarvo::Error error;
        benchmark::DoNotOptimize(tarvo::mesh::DecimateMesh(triangle.View(), {0.0}, error));
        Check(state, error.IsOK(), error.GetMessage());
    }
}

// Levels 3 and 6: 1280 and 81920 triangles.
#define MESH_SIZES Arg(3)->Arg(6)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_RemeshSurface_Helper)->MESH_SIZES;
BENCHMARK(BM_RemeshSurface_InProcess)->MESH_SIZES;
BENCHMARK(BM_DecimateMesh_Helper)->MESH_SIZES;
BENCHMARK(BM_DecimateMesh_InProcess)->MESH_SIZES;
BENCHMARK(BM_CleanupMesh_Helper)->MESH_SIZES;
BENCHMARK(BM_CleanupMesh_InProcess)->MESH_SIZES;
BENCHMARK(BM_EmptyRoundTrip_Helper)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
