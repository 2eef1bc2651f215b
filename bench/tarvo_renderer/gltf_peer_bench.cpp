// tinygltf's GLB load and save beside ours (mesh_file_bench.cpp), like for like: the save starts
// from the same in-memory arrays (copied into the model's buffer, bounds computed) and writes one
// GLB, to a file (tinygltf does not flush it to the disk; ours does before renaming it into place)
// or to memory; the load reads that file and copies positions, normals and 32-bit indices out
// into arrays, the output our reader gives. Built only when tinygltf is installed.

#include <tiny_gltf.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <sstream>

#include "mesh_file_bench_util.h"

namespace tarvo_renderer::bench {
namespace {

// The model our writer would write for the sections: one mesh, one primitive per section.
tinygltf::Model BuildModel(const std::vector<MeshSection>& sections) {
    tinygltf::Model model;
    model.asset.version = "2.0";
    model.asset.generator = "tinygltf";
    tinygltf::Buffer& buffer = model.buffers.emplace_back();
    tinygltf::Mesh& mesh = model.meshes.emplace_back();
    const auto addView = [&](const void* data, size_t bytes) {
        const size_t offset = buffer.data.size();
        buffer.data.resize(offset + bytes);
        std::memcpy(buffer.data.data() + offset, data, bytes);
        tinygltf::BufferView& view = model.bufferViews.emplace_back();
        view.buffer = 0;
        view.byteOffset = offset;
        view.byteLength = bytes;
        return int(model.bufferViews.size() - 1);
    };
    const auto addAccessor = [&](int view, int componentType, size_t count, int type) {
        tinygltf::Accessor& accessor = model.accessors.emplace_back();
        accessor.bufferView = view;
        accessor.componentType = componentType;
        accessor.count = count;
        accessor.type = type;
        return int(model.accessors.size() - 1);
    };
    for (const MeshSection& s : sections) {
        tinygltf::Primitive primitive;
        const size_t vertices = s.positions.size() / 3;
        const int position = addAccessor(addView(s.positions.data(), 4 * s.positions.size()),
                                          TINYGLTF_COMPONENT_TYPE_FLOAT, vertices, TINYGLTF_TYPE_VEC3);
        std::vector<double> min(3, std::numeric_limits<float>::max());
        std::vector<double> max(3, -std::numeric_limits<float>::max());
        for (size_t v = 0; v < vertices; ++v) {
            for (int axis = 0; axis < 3; ++axis) {
                min[axis] = std::min<double>(min[axis], s.positions[3 * v + axis]);
                max[axis] = std::max<double>(max[axis], s.positions[3 * v + axis]);
            }
        }
        model.accessors[position].minValues = min;
        model.accessors[position].maxValues = max;
        primitive.attributes["POSITION"] = position;
        if (s.hasNormals) {
            primitive.attributes["NORMAL"] = addAccessor(addView(s.normals.data(), 4 * s.normals.size()),
                                                         TINYGLTF_COMPONENT_TYPE_FLOAT, vertices, TINYGLTF_TYPE_VEC3);
        }
        primitive.indices = addAccessor(addView(s.indices.data(), 4 * s.indices.size()),
                                        TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT, s.indices.size(), TINYGLTF_TYPE_SCALAR);
        primitive.material = int(model.materials.size());
        primitive.mode = TINYGLTF_MODE_TRIANGLES;
        mesh.primitives.push_back(primitive);
        tinygltf::Material& material = model.materials.emplace_back();
        material.pbrMetallicRoughness.baseColorFactor.assign(s.baseColor.begin(), s.baseColor.end());
        material.pbrMetallicRoughness.metallicFactor = s.metallic;
        material.pbrMetallicRoughness.roughnessFactor = s.roughness;
        material.doubleSided = true;
    }
    tinygltf::Node& node = model.nodes.emplace_back();
    node.mesh = 0;
    model.scenes.emplace_back().nodes.push_back(0);
    model.defaultScene = 0;
    return model;
}

// Copies a tightly packed accessor of the loaded model out.
template <typename T> void CopyAccessor(const tinygltf::Model& model, int index, size_t values, std::vector<T>& out) {
    const tinygltf::Accessor& accessor = model.accessors[size_t(index)];
    const tinygltf::BufferView& view = model.bufferViews[size_t(accessor.bufferView)];
    const unsigned char* data = model.buffers[size_t(view.buffer)].data.data() + view.byteOffset + accessor.byteOffset;
    out.resize(accessor.count * values);
    std::memcpy(out.data(), data, out.size() * sizeof(T));
}

void BM_GlbWrite_Tinygltf(benchmark::State& state) {
    const std::string path = BenchFilePath("tinygltf_write.glb");
    tinygltf::TinyGLTF gltf;
    for (auto _ : state) {
        const tinygltf::Model model = BuildModel(MillionTriangleSections());
        if (!gltf.WriteGltfSceneToFile(&model, path, false, true, false, true)) {
            state.SkipWithError("tinygltf write failed");
        }
    }
    tarvo::bench::SetFileThroughput(state, "GLB", path);
}

// The container in memory, without the file: what is left when the disk is taken out.
void BM_GlbBuild_Tinygltf(benchmark::State& state) {
    tinygltf::TinyGLTF gltf;
    for (auto _ : state) {
        const tinygltf::Model model = BuildModel(MillionTriangleSections());
        std::ostringstream stream;
        if (!gltf.WriteGltfSceneToStream(&model, stream, false, true)) {
            state.SkipWithError("tinygltf write failed");
        }
        benchmark::DoNotOptimize(stream.view().data());
    }
}

void BM_GlbRead_Tinygltf(benchmark::State& state) {
    const std::string& path = GlbFile();
    tinygltf::TinyGLTF gltf;
    for (auto _ : state) {
        tinygltf::Model model;
        std::string error;
        std::string warning;
        if (!gltf.LoadBinaryFromFile(&model, &error, &warning, path)) {
            state.SkipWithError("tinygltf read failed");
            break;
        }
        std::vector<MeshSection> sections;
        for (const tinygltf::Primitive& primitive : model.meshes[0].primitives) {
            MeshSection& s = sections.emplace_back();
            CopyAccessor(model, primitive.attributes.at("POSITION"), 3, s.positions);
            CopyAccessor(model, primitive.attributes.at("NORMAL"), 3, s.normals);
            CopyAccessor(model, primitive.indices, 1, s.indices);
        }
        if (sections.size() != 1 || sections[0].indices.size() != 3000000) {
            state.SkipWithError("tinygltf read gave other geometry");
        }
        benchmark::DoNotOptimize(sections.data());
    }
    tarvo::bench::SetFileThroughput(state, "GLB", path);
}

BENCHMARK(BM_GlbWrite_Tinygltf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlbBuild_Tinygltf)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GlbRead_Tinygltf)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace tarvo_renderer::bench
