// Saving and loading a 1M-triangle mesh (500,002 nodes) in each mesh file format, through files
// in a temporary folder; bytes/s is the file size over the wall-clock time.
//   build/release/bin/tarvo_core_bench --benchmark_filter='MeshFile'

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_meshes.h"
#include "tarvo_core/geometry/model_utils_meshio.h"
#include "tarvo_core/utils/file_utils.h"

namespace {

using tarvo::model::MeshFileEncoding;

enum class Format { Obj, Stl, Ply, Off };

struct FileForm {
    const char* name;
    Format format;
    MeshFileEncoding encoding;
    const char* fileName;
};

constexpr FileForm kForms[] = {
    {"OBJ", Format::Obj, MeshFileEncoding::Ascii, "mesh.obj"},
    {"STL text", Format::Stl, MeshFileEncoding::Ascii, "mesh_text.stl"},
    {"STL binary", Format::Stl, MeshFileEncoding::Binary, "mesh_binary.stl"},
    {"PLY text", Format::Ply, MeshFileEncoding::Ascii, "mesh_text.ply"},
    {"PLY binary", Format::Ply, MeshFileEncoding::Binary, "mesh_binary.ply"},
    {"OFF", Format::Off, MeshFileEncoding::Ascii, "mesh.off"},
};

// The bumpy sphere of the other geometry benchmarks at 2 x 1000 x 500 = 1,000,000 triangles.
const tarvo::MeshData& Mesh() {
    static const tarvo::MeshData mesh = [] {
        const tarvo::bench::MeshData sphere = tarvo::bench::BumpySphere(501, 1000);
        tarvo::MeshData m;
        m.nodesPerElement = 3;
        for (const auto& node : sphere.nodes) {
            for (int axis = 0; axis < 3; ++axis) {
                m.coordinates.push_back(node[axis]);
            }
        }
        for (const auto& triangle : sphere.triangles) {
            for (int corner = 0; corner < 3; ++corner) {
                m.connectivity.push_back(triangle[corner]);
            }
        }
        return m;
    }();
    return mesh;
}

const std::filesystem::path& Folder() {
    static const tarvo::TempDirCleanup folder = [] {
        tarvo::Error error;
        tarvo::TempDirCleanup dir = tarvo::CreateTempDirectory("mesh_file_bench", error);
        tarvo::Error::AssertIsOK(error);
        return dir;
    }();
    return folder.GetPath();
}

void Save(const FileForm& form, const std::string& path, tarvo::Error& error) {
    const tarvo::MeshDataView view = tarvo::MakeMeshDataView(Mesh());
    switch (form.format) {
    case Format::Obj:
        return tarvo::model::SaveObjToFile(view, path, error);
    case Format::Stl:
        return tarvo::model::SaveStlToFile(view, path, form.encoding, error);
    case Format::Ply:
        return tarvo::model::SavePlyToFile(view, path, form.encoding, error);
    case Format::Off:
        return tarvo::model::SaveOffToFile(view, path, error);
    }
}

void Load(const FileForm& form, tarvo::ModelData& model, const std::string& path, tarvo::Error& error) {
    switch (form.format) {
    case Format::Obj:
        return tarvo::model::LoadObjFromFile(model, path, error);
    case Format::Stl:
        return tarvo::model::LoadStlFromFile(model, path, error);
    case Format::Ply:
        return tarvo::model::LoadPlyFromFile(model, path, error);
    case Format::Off:
        return tarvo::model::LoadOffFromFile(model, path, error);
    }
}

void BM_MeshFileSave(benchmark::State& state) {
    const FileForm& form = kForms[state.range(0)];
    const std::string path = (Folder() / form.fileName).string();
    for (auto _ : state) {
        tarvo::Error error;
        Save(form, path, error);
        tarvo::Error::AssertIsOK(error);
    }
    const auto size = std::filesystem::file_size(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.SetLabel(std::string(form.name) + ", " + std::to_string(size >> 20) + " MiB");
}

void BM_MeshFileLoad(benchmark::State& state) {
    const FileForm& form = kForms[state.range(0)];
    const std::string path = (Folder() / form.fileName).string();
    tarvo::Error saveError;
    Save(form, path, saveError);
    tarvo::Error::AssertIsOK(saveError);
    size_t triangles = 0;
    for (auto _ : state) {
        tarvo::ModelData model;
        tarvo::Error error;
        Load(form, model, path, error);
        tarvo::Error::AssertIsOK(error);
        triangles = model.mesh->connectivity.size() / 3;
        benchmark::DoNotOptimize(model);
    }
    if (triangles != Mesh().connectivity.size() / 3) {
        state.SkipWithError("the file read back to a different triangle count");
    }
    const auto size = std::filesystem::file_size(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.SetLabel(std::string(form.name) + ", " + std::to_string(size >> 20) + " MiB");
}

BENCHMARK(BM_MeshFileSave)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshFileLoad)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
