#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "bench_meshes.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/file_utils.h"

// Shared set-up of the mesh and model file benchmarks.

namespace tarvo::bench {

// The bumpy sphere of the other geometry benchmarks at 2 x 1000 x 500 = 1,000,000 triangles
// (500,002 nodes), as flat model mesh arrays.
inline tarvo::MeshData MillionTriangleMesh() {
    const MeshData sphere = BumpySphere(501, 1000);
    tarvo::MeshData mesh;
    mesh.nodesPerElement = 3;
    for (const Vec3& node : sphere.nodes) {
        for (int axis = 0; axis < 3; ++axis) {
            mesh.coordinates.push_back(node[axis]);
        }
    }
    for (const Tri& triangle : sphere.triangles) {
        for (int corner = 0; corner < 3; ++corner) {
            mesh.connectivity.push_back(triangle[corner]);
        }
    }
    return mesh;
}

// A temporary folder for the benchmark files, removed at exit.
inline const std::filesystem::path& FileBenchFolder() {
    static const TempDirCleanup folder = [] {
        Error error;
        TempDirCleanup dir = CreateTempDirectory("file_bench", error);
        Error::AssertIsOK(error);
        return dir;
    }();
    return folder.GetPath();
}

// Bytes/s as the file's size per iteration, and a label of the form and the size.
inline void SetFileThroughput(benchmark::State& state, const char* formName, const std::string& path) {
    const auto size = std::filesystem::file_size(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.SetLabel(std::string(formName) + ", " + std::to_string(size >> 20) + " MiB");
}

} // namespace tarvo::bench
