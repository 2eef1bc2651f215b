// Reading and writing a 1M-triangle mesh (500,002 vertices with normals) as GLB and OBJ through
// files in a temporary folder, side by side with tinyobjloader (OBJ load) here and tinygltf (GLB
// load and save, gltf_peer_bench.cpp) when it is installed. Run interleaved and repeated (one line):
//   build/release/bin/tarvo_renderer_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_format=json > mesh_files.json
//   python3 bench/tarvo_renderer/mesh_file_ratios.py mesh_files.json

#include "mesh_file_bench_util.h"

#include <tiny_obj_loader.h>

#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/glb_writer.h"
#include "tarvo_renderer/utils/obj_io.h"

namespace tarvo_renderer::bench {
namespace {

void BM_GlbWrite_Ours(benchmark::State& state) {
    const std::string path = BenchFilePath("ours_write.glb");
    for (auto _ : state) {
        if (!WriteGlbToFile(path.c_str(), MillionTriangleSections())) {
            state.SkipWithError("GLB write failed");
        }
    }
    tarvo::bench::SetFileThroughput(state, "GLB", path);
}

void BM_GlbBuild_Ours(benchmark::State& state) {
    for (auto _ : state) {
        const std::vector<uint8_t> glb = BuildGlbFromMeshSections(MillionTriangleSections());
        benchmark::DoNotOptimize(glb.data());
    }
}

void BM_GlbRead_Ours(benchmark::State& state) {
    const std::string& path = GlbFile();
    for (auto _ : state) {
        const std::vector<MeshSection> sections = ReadGlbFromFile(path.c_str());
        if (sections.size() != 1 || sections[0].indices.size() != 3000000) {
            state.SkipWithError("GLB read failed");
        }
        benchmark::DoNotOptimize(sections.data());
    }
    tarvo::bench::SetFileThroughput(state, "GLB", path);
}

void BM_ObjWrite_Ours(benchmark::State& state) {
    const std::string path = BenchFilePath("ours_write.obj");
    for (auto _ : state) {
        if (!WriteObjToFile(path.c_str(), MillionTriangleSections())) {
            state.SkipWithError("OBJ write failed");
        }
    }
    tarvo::bench::SetFileThroughput(state, "OBJ", path);
}

// Ours groups the faces by material into sections with one vertex per corner.
void BM_ObjRead_Ours(benchmark::State& state) {
    const std::string& path = ObjFile();
    for (auto _ : state) {
        const std::vector<MeshSection> sections = ReadObjFromFile(path.c_str());
        if (sections.size() != 1 || sections[0].indices.size() != 3000000) {
            state.SkipWithError("OBJ read failed");
        }
        benchmark::DoNotOptimize(sections.data());
    }
    tarvo::bench::SetFileThroughput(state, "OBJ", path);
}

// Plain tinyobjloader with the same configuration: shapes, face lists and vertex arrays.
void BM_ObjRead_Tinyobjloader(benchmark::State& state) {
    const std::string& path = ObjFile();
    tinyobj::ObjReaderConfig config;
    config.triangulate = true;
    config.triangulation_method = "simple";
    config.vertex_color = false;
    for (auto _ : state) {
        tinyobj::ObjReader reader;
        if (!reader.ParseFromFile(path, config) || reader.GetShapes().size() != 1 ||
            reader.GetShapes()[0].mesh.indices.size() != 3000000) {
            state.SkipWithError("tinyobjloader read failed");
        }
        benchmark::DoNotOptimize(reader.GetAttrib().vertices.data());
    }
    tarvo::bench::SetFileThroughput(state, "OBJ", path);
}

BENCHMARK(BM_GlbWrite_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlbBuild_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlbRead_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjWrite_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjRead_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObjRead_Tinyobjloader)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace tarvo_renderer::bench
