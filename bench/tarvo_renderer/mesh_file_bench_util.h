#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "model_file_bench_util.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/mesh_section.h"
#include "tarvo_renderer/utils/obj_io.h"

// Shared set-up of the renderer's mesh file benchmarks and their peers.

namespace tarvo_renderer::bench {

// The core benchmarks' 1M-triangle bumpy sphere as one section with area-weighted unit normals.
inline const std::vector<MeshSection>& MillionTriangleSections() {
    static const std::vector<MeshSection> sections = [] {
        const tarvo::MeshData mesh = tarvo::bench::MillionTriangleMesh();
        MeshSection section;
        section.positions.assign(mesh.coordinates.begin(), mesh.coordinates.end());
        section.indices.assign(mesh.connectivity.begin(), mesh.connectivity.end());
        ComputeVertexNormalsAreaWeighted(section.positions, section.indices, section.normals);
        section.hasNormals = true;
        return std::vector<MeshSection>{section};
    }();
    return sections;
}

inline std::string BenchFilePath(const char* name) {
    return (tarvo::bench::FileBenchFolder() / name).string();
}

// The file the read benchmarks read, written once by one of our writers.
template <bool (*Writer)(const char*, const std::vector<MeshSection>&)> const std::string& WrittenOnce(const char* name) {
    static const std::string path = [name] {
        const std::string file = BenchFilePath(name);
        if (!Writer(file.c_str(), MillionTriangleSections())) {
            std::abort();
        }
        return file;
    }();
    return path;
}

inline const std::string& GlbFile() {
    return WrittenOnce<WriteGlbToFile>("mesh.glb");
}

inline const std::string& ObjFile() {
    return WrittenOnce<WriteObjToFile>("mesh.obj");
}

} // namespace tarvo_renderer::bench
