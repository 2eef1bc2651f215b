// Saving and loading an engine model file (the 1M-triangle bumpy sphere as the simulation mesh)
// in the HDF5 and JSON forms, through files in a temporary folder; bytes/s is the file size over
// the wall-clock time. Loading is the unchecked read (no auto-correction or validation).
//   build/release/bin/tarvo_core_bench --benchmark_filter='ModelFile'

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench_meshes.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/utils/file_utils.h"

namespace {

struct Form {
    const char* name;
    tarvo::FileFormat format;
    const char* fileName;
};

constexpr Form kForms[] = {
    {"HDF5", tarvo::FileFormat::Hdf5, "model.tarvo.h5"},
    {"JSON", tarvo::FileFormat::Json, "model.tarvo.json"},
};

const tarvo::ModelData& Model() {
    static const tarvo::ModelData model = [] {
        const tarvo::bench::MeshData sphere = tarvo::bench::BumpySphere(501, 1000);
        tarvo::ModelData m;
        tarvo::MeshData& mesh = m.mesh.emplace();
        mesh.nodesPerElement = 3;
        for (const auto& node : sphere.nodes) {
            for (int axis = 0; axis < 3; ++axis) {
                mesh.coordinates.push_back(node[axis]);
            }
        }
        for (const auto& triangle : sphere.triangles) {
            for (int corner = 0; corner < 3; ++corner) {
                mesh.connectivity.push_back(triangle[corner]);
            }
        }
        return m;
    }();
    return model;
}

const std::filesystem::path& Folder() {
    static const tarvo::TempDirCleanup folder = [] {
        tarvo::Error error;
        tarvo::TempDirCleanup dir = tarvo::CreateTempDirectory("model_file_bench", error);
        tarvo::Error::AssertIsOK(error);
        return dir;
    }();
    return folder.GetPath();
}

void Finish(benchmark::State& state, const Form& form, const std::string& path) {
    const auto size = std::filesystem::file_size(path);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    state.SetLabel(std::string(form.name) + ", " + std::to_string(size >> 20) + " MiB");
}

void BM_ModelFileSave(benchmark::State& state) {
    const Form& form = kForms[state.range(0)];
    const std::string path = (Folder() / form.fileName).string();
    for (auto _ : state) {
        tarvo::Error error;
        tarvo::model::SaveToFile(Model(), path, form.format, error);
        tarvo::Error::AssertIsOK(error);
    }
    Finish(state, form, path);
}

void BM_ModelFileLoad(benchmark::State& state) {
    const Form& form = kForms[state.range(0)];
    const std::string path = (Folder() / form.fileName).string();
    tarvo::Error saveError;
    tarvo::model::SaveToFile(Model(), path, form.format, saveError);
    tarvo::Error::AssertIsOK(saveError);
    bool same = true;
    for (auto _ : state) {
        tarvo::Error error;
        tarvo::ModelData model = tarvo::model::LoadFromFileUnchecked(path, error);
        tarvo::Error::AssertIsOK(error);
        same = same && model.mesh->connectivity.size() == Model().mesh->connectivity.size();
        benchmark::DoNotOptimize(model);
    }
    if (!same) {
        state.SkipWithError("the file read back to a different mesh");
    }
    Finish(state, form, path);
}

BENCHMARK(BM_ModelFileSave)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelFileLoad)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
