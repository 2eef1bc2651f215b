// Saving and loading a 1M-triangle mesh (500,002 nodes) in each mesh file format, through files
// in a temporary folder; bytes/s is the file size over the wall-clock time.
//   build/release/bin/tarvo_core_bench --benchmark_filter='MeshFile'

#include <benchmark/benchmark.h>

#include <string>

#include "model_file_bench_util.h"
#include "tarvo_core/geometry/model_utils_meshio.h"

namespace {

using tarvo::model::MeshFileEncoding;

// Times writing and reading one shared triangle mesh in several file formats. A row of kForms,
// picked by the benchmark argument, decides the format, encoding and file name; Save and Load turn
// it into the matching library call. Both benchmarks build the same path for a row, and the load
// benchmark writes its own file first, so it does not depend on the save benchmark having run.
// Throughput is set after the timed loop, when the file exists and its size can be read.
enum class Format { Obj, Stl, Ply, Off };

// One benchmark case. The encoding reaches only the STL and PLY writers; for OBJ and OFF, Save
// does not pass it on.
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

const tarvo::MeshData& Mesh() {
    static const tarvo::MeshData mesh = tarvo::bench::MillionTriangleMesh();
    return mesh;
}

// A new Format value needs a case both here and in Load, as neither switch has a default.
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
        // The reader receives no encoding, so text and binary files go through the same call; the
        // same holds for PLY.
        return tarvo::model::LoadStlFromFile(model, path, error);
    case Format::Ply:
        return tarvo::model::LoadPlyFromFile(model, path, error);
    case Format::Off:
        return tarvo::model::LoadOffFromFile(model, path, error);
    }
}

void BM_MeshFileSave(benchmark::State& state) {
    const FileForm& form = kForms[state.range(0)];
    const std::string path = (tarvo::bench::FileBenchFolder() / form.fileName).string();
    for (auto _ : state) {
        tarvo::Error error;
        Save(form, path, error);
        tarvo::Error::AssertIsOK(error);
    }
    tarvo::bench::SetFileThroughput(state, form.name, path);
}

void BM_MeshFileLoad(benchmark::State& state) {
    const FileForm& form = kForms[state.range(0)];
    const std::string path = (tarvo::bench::FileBenchFolder() / form.fileName).string();
    tarvo::Error saveError;
    // Written before the loop, so only reading is timed.
    Save(form, path, saveError);
    tarvo::Error::AssertIsOK(saveError);
    size_t triangles = 0;
    for (auto _ : state) {
        // A fresh model per iteration keeps data from piling up between rounds; its destruction is
        // timed as well.
        tarvo::ModelData model;
        tarvo::Error error;
        Load(form, model, path, error);
        tarvo::Error::AssertIsOK(error);
        triangles = model.mesh->connectivity.size() / 3;
        benchmark::DoNotOptimize(model);
    }
    // Compares triangles rather than nodes: STL repeats the corners of each triangle instead of
    // sharing nodes, so a node count need not survive the round trip.
    if (triangles != Mesh().connectivity.size() / 3) {
        state.SkipWithError("the file read back to a different triangle count");
    }
    tarvo::bench::SetFileThroughput(state, form.name, path);
}

// The range is inclusive and indexes kForms, so 0 to 5 covers its six rows; adding a row means
// raising the upper bound here and below.
BENCHMARK(BM_MeshFileSave)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshFileLoad)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
