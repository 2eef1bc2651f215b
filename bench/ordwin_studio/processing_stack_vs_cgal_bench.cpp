// Three processing methods of the studio's modifier stack run as the stack runs them (the method's
// Process, one helper process a request through libtarvo_mesh) beside the same CGAL calls made in
// this process with the same records on the same mesh (the stand-in helper's operation functions,
// linked in): an icosphere 2 m across of 20,480 triangles through "Incremental Isotropic Remesh"
// at 100 mm, "Alpha Wrap" at its defaults and "Edge Collapse (Simplification)" at 100 mm, each
// stage alone and the three in a row.

#include <benchmark/benchmark.h>
#include <picojson.h>

#include <memory>
#include <string>
#include <vector>

#include "decimate_mesh.h"
#include "meshing/processing_modifiers/processing_modifier.h"
#include "meshing/processing_modifiers/refine_mesh.h"
#include "remesh_surface.h"
#include "tarvo_core/reflection/json_form.h"
#include "test_meshes.h"

namespace {

namespace cli = tarvo::mesh::cli;
using ordwin::studio::MeshProcessingModifier;

const tarvo::MeshData& Sphere() {
    static const tarvo::MeshData sphere = tarvo::MakeMeshData(tarvo::mesh::testing::Icosphere(5, 1.0f).View());
    return sphere;
}

// The same numbers as the helper receives them.
const cli::MeshData& WireSphere() {
    static const cli::MeshData sphere{3, std::vector<double>(Sphere().coordinates.begin(), Sphere().coordinates.end()),
                                      std::vector<int32_t>(Sphere().connectivity.begin(), Sphere().connectivity.end())};
    return sphere;
}

struct Stage {
    const char* entry;
    const char* method;
    const char* props;
};

constexpr Stage kIsotropic{"Remesh", "Incremental Isotropic Remesh", R"({"edgeSize": 0.1, "relativeToMeshSize": false})"};
constexpr Stage kAlphaWrap{"Wrap Mesh", "Alpha Wrap", "{}"};
constexpr Stage kEdgeCollapse{"Refine Mesh", "Edge Collapse (Simplification)", R"({"collapseDistanceMm": 100})"};

std::unique_ptr<MeshProcessingModifier> MakeStage(const Stage& stage) {
    std::unique_ptr<MeshProcessingModifier> modifier = ordwin::studio::CreateModifier(stage.entry);
    modifier->SelectMethod(stage.method);
    picojson::value props;
    RIdidive::detail::ParseJsonText(stage.props, props);
    modifier->GetSelectedMethod()->LoadPropsJson(props);
    return modifier;
}

// The records the three methods send, as the processing records test reads them off the wire.
tarvo::mesh::SurfaceRemeshingParams IsotropicRecord() {
    tarvo::mesh::SurfaceRemeshingParams params = ordwin::studio::StudioRemeshingParams();
    params.edgeSize = 0.1;
    params.relativeToMeshSize = false;
    params.smoothingIterations = 3;
    return params;
}

tarvo::mesh::SurfaceRemeshingParams AlphaWrapRecord() {
    tarvo::mesh::SurfaceRemeshingParams params = ordwin::studio::StudioRemeshingParams();
    params.method = tarvo::mesh::SurfaceRemeshingMethod::AlphaWrap;
    return params;
}

bool InProcess(const Stage& stage, std::string& failure) {
    cli::MeshData output;
    if (&stage == &kEdgeCollapse) {
        return ordwin::mesh_cli::DecimateMesh(WireSphere(), {0.1}, output, failure);
    }
    return ordwin::mesh_cli::RemeshSurface(WireSphere(), &stage == &kIsotropic ? IsotropicRecord() : AlphaWrapRecord(),
                                           output, failure);
}

void RunStack(benchmark::State& state, const std::vector<const Stage*>& stages) {
    std::vector<std::unique_ptr<MeshProcessingModifier>> modifiers;
    for (const Stage* stage : stages) {
        modifiers.push_back(MakeStage(*stage));
    }
    for (auto _ : state) {
        for (const auto& modifier : modifiers) {
            tarvo::Error error;
            benchmark::DoNotOptimize(modifier->GetSelectedMethod()->Process(Sphere(), {}, error));
            if (!error.IsOK()) {
                state.SkipWithError(error.GetMessage());
                return;
            }
        }
    }
}

void RunInProcess(benchmark::State& state, const std::vector<const Stage*>& stages) {
    for (auto _ : state) {
        for (const Stage* stage : stages) {
            std::string failure;
            if (!InProcess(*stage, failure)) {
                state.SkipWithError(failure.c_str());
                return;
            }
        }
    }
}

void BM_Isotropic_Stack(benchmark::State& state) { RunStack(state, {&kIsotropic}); }
void BM_Isotropic_InProcess(benchmark::State& state) { RunInProcess(state, {&kIsotropic}); }
void BM_AlphaWrap_Stack(benchmark::State& state) { RunStack(state, {&kAlphaWrap}); }
void BM_AlphaWrap_InProcess(benchmark::State& state) { RunInProcess(state, {&kAlphaWrap}); }
void BM_EdgeCollapse_Stack(benchmark::State& state) { RunStack(state, {&kEdgeCollapse}); }
void BM_EdgeCollapse_InProcess(benchmark::State& state) { RunInProcess(state, {&kEdgeCollapse}); }
void BM_ThreeStages_Stack(benchmark::State& state) { RunStack(state, {&kIsotropic, &kAlphaWrap, &kEdgeCollapse}); }
void BM_ThreeStages_InProcess(benchmark::State& state) {
    RunInProcess(state, {&kIsotropic, &kAlphaWrap, &kEdgeCollapse});
}

#define STAGE_RUN Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_Isotropic_Stack)->STAGE_RUN;
BENCHMARK(BM_Isotropic_InProcess)->STAGE_RUN;
BENCHMARK(BM_AlphaWrap_Stack)->STAGE_RUN;
BENCHMARK(BM_AlphaWrap_InProcess)->STAGE_RUN;
BENCHMARK(BM_EdgeCollapse_Stack)->STAGE_RUN;
BENCHMARK(BM_EdgeCollapse_InProcess)->STAGE_RUN;
BENCHMARK(BM_ThreeStages_Stack)->STAGE_RUN;
BENCHMARK(BM_ThreeStages_InProcess)->STAGE_RUN;

} // namespace
