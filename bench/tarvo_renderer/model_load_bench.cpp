// Loading a 200,000-triangle GLB as a render model against the same file through plain gltfio.
//
// File (both sides): a 317 x 317-quad grid of 318 x 318 vertices with normals and 32-bit indices
// (200,978 triangles), written once with BuildGlbFromMeshSections to a temporary folder.
// Ours: ResourceManager::LoadRenderModel (file check with the project's glTF parser, instanced
// asset with one instance, synchronous resources), then UnloadResource.
// Plain: read the file, AssetLoader::createInstancedAsset with one instance, ResourceLoader::
// loadResources, AssetLoader::destroyAsset, with the same ubershader material provider.
// Both on the no-op back-end (the CPU work of loading; no display needed), each iteration closed by
// Engine::flushAndWait.
//   build/release/bin/tarvo_renderer_bench --benchmark_filter=ModelLoad \
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=7 --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <filament/Engine.h>
#include <gltfio/AssetLoader.h>
#include <gltfio/MaterialProvider.h>
#include <gltfio/ResourceLoader.h>
#include <utils/EntityManager.h>
#include <utils/NameComponentManager.h>

#include "tarvo_core/utils/log.h"
#include "tarvo_renderer/engine.h"
#include "tarvo_renderer/resource_manager.h"
#include "tarvo_renderer/utils/glb_writer.h"

namespace {

constexpr int kQuads = 317;

const std::string& GridFile() {
    static const std::string path = [] {
        char pattern[] = "/tmp/tarvo_model_load_bench_XXXXXX";
        const std::string folder = ::mkdtemp(pattern) != nullptr ? pattern : "/tmp";
        tarvo_renderer::MeshSection grid;
        const int n = kQuads + 1;
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < n; ++i) {
                grid.positions.insert(grid.positions.end(), {i * 0.01f, 0.0f, j * 0.01f});
                grid.normals.insert(grid.normals.end(), {0.0f, 1.0f, 0.0f});
            }
        }
        for (int j = 0; j < kQuads; ++j) {
            for (int i = 0; i < kQuads; ++i) {
                const int a = j * n + i;
                grid.indices.insert(grid.indices.end(), {a, a + n, a + 1, a + 1, a + n, a + n + 1});
            }
        }
        grid.hasNormals = true;
        const std::string file = folder + "/grid.glb";
        tarvo_renderer::WriteGlbToFile(file.c_str(), {grid});
        return file;
    }();
    return path;
}

void BM_ModelLoad_Tarvo(benchmark::State& state) {
    tarvo::log_impl::EnableLogChannel(tarvo::LogChannel::Info, false);
    filament::Engine* engine = tarvo_renderer::CreateFilamentEngine(filament::Engine::Backend::NOOP);
    {
        auto resources = tarvo_renderer::ResourceManager::Create(engine, nullptr);
        const tarvo::Path path(GridFile());
        for (auto _ : state) {
            if (resources->LoadRenderModel(path) == nullptr) {
                state.SkipWithError("load failed");
                break;
            }
            resources->UnloadResource(path);
            engine->flushAndWait();
        }
    }
    filament::Engine::destroy(&engine);
    tarvo::log_impl::EnableLogChannel(tarvo::LogChannel::Info, true);
    state.SetLabel("LoadRenderModel");
}

void BM_ModelLoad_PlainGltfio(benchmark::State& state) {
    filament::Engine* engine = tarvo_renderer::CreateFilamentEngine(filament::Engine::Backend::NOOP);
    {
        utils::NameComponentManager names(utils::EntityManager::get());
        gltfio::MaterialProvider* materials = gltfio::createUbershaderLoader(engine);
        gltfio::AssetLoader* assets = gltfio::AssetLoader::create({engine, materials, &names});
        gltfio::ResourceLoader resources({engine, "", true, false});
        for (auto _ : state) {
            // Read as the manager reads: size from the end position, one read into a zeroed buffer.
            std::ifstream in(GridFile(), std::ios::binary | std::ios::ate);
            std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()), 0);
            in.seekg(0);
            in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            gltfio::FilamentInstance* instance = nullptr;
            gltfio::FilamentAsset* asset =
                assets->createInstancedAsset(bytes.data(), static_cast<uint32_t>(bytes.size()), &instance, 1);
            if (asset == nullptr || !resources.loadResources(asset)) {
                state.SkipWithError("load failed");
                break;
            }
            assets->destroyAsset(asset);
            engine->flushAndWait();
        }
        gltfio::AssetLoader::destroy(&assets);
        materials->destroyMaterials();
        delete materials;
    }
    filament::Engine::destroy(&engine);
    state.SetLabel("AssetLoader + ResourceLoader");
}

BENCHMARK(BM_ModelLoad_Tarvo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ModelLoad_PlainGltfio)->Unit(benchmark::kMillisecond);

} // namespace
