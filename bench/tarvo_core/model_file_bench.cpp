// Saving and loading an engine model file (the 1M-triangle bumpy sphere as the simulation mesh)
// in the HDF5 and JSON forms, through files in a temporary folder; bytes/s is the file size over
// the wall-clock time. Loading is the unchecked read (no auto-correction or validation).
//   build/release/bin/tarvo_core_bench --benchmark_filter='ModelFile'

#include <benchmark/benchmark.h>

#include <string>

#include "model_file_bench_util.h"
#include "tarvo_core/geometry/model_utils.h"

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
        tarvo::ModelData m;
        m.mesh = tarvo::bench::MillionTriangleMesh();
        return m;
    }();
    return model;
}

void BM_ModelFileSave(benchmark::State& state) {
    const Form& form = kForms[state.range(0)];
    const std::string path = (tarvo::bench::FileBenchFolder() / form.fileName).string();
    for (auto _ : state) {
        tarvo::Error error;
        tarvo::model::SaveToFile(Model(), path, form.format, error);
        tarvo::Error::AssertIsOK(error);
    }
    tarvo::bench::SetFileThroughput(state, form.name, path);
}

void BM_ModelFileLoad(benchmark::State& state) {
    const Form& form = kForms[state.range(0)];
    const std::string path = (tarvo::bench::FileBenchFolder() / form.fileName).string();
    tarvo::Error saveError;
    tarvo::model::SaveToFile(Model(), path, form.format, saveError);
    tarvo::Error::AssertIsOK(saveError);
    bool same = true;
    for (auto _ : state) {
        tarvo::Error error;
        tarvo::ModelData model = tarvo::model::LoadFromFileUnvalidated(path, error);
        tarvo::Error::AssertIsOK(error);
        same = same && model.mesh->connectivity.size() == Model().mesh->connectivity.size();
        benchmark::DoNotOptimize(model);
    }
    if (!same) {
        state.SkipWithError("the file read back to a different mesh");
    }
    tarvo::bench::SetFileThroughput(state, form.name, path);
}

BENCHMARK(BM_ModelFileSave)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelFileLoad)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
